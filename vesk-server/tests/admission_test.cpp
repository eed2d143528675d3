// The admission of unproven connections on its own: one table of scenarios,
// each a series of steps and the connections that must have lost their place.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "admission.hpp"

namespace vesk::server {
namespace {

// Only the last of the sixteen bytes varies, so equal numbers give the same address and different
// numbers different ones.
Admission::Address addr(std::uint8_t n) {
    Admission::Address a{};
    a[15] = n;
    return a;
}

// The helpers below fill this by position, so the order of the fields matters.
struct Step {
    enum Kind { Admit, Leave, Queue, Written } kind;
    ConnectionId id;
    std::uint8_t address = 0;  // Admit
    std::size_t bytes = 0;     // Queue, Written
    // Steps count against the outbound bytes unless they say otherwise; only arrive() does.
    Admission::Flow flow = Admission::Out;
};

struct Scenario {
    std::string name;
    // By position: places per address, places in total, outbound bytes, arriving bytes.
    Admission::Bounds bounds;
    std::vector<Step> steps;
    std::vector<ConnectionId> dropped;  // in order
    std::size_t held;                   // places left at the end
};

Step admit(ConnectionId id, std::uint8_t address) { return {Step::Admit, id, address}; }
Step leave(ConnectionId id) { return {Step::Leave, id}; }
Step queue(ConnectionId id, std::size_t bytes) { return {Step::Queue, id, 0, bytes}; }
Step written(ConnectionId id, std::size_t bytes) { return {Step::Written, id, 0, bytes}; }
// Arriving bytes go through the same queued() call as outbound ones and differ only in the flow
// they are counted under.
Step arrive(ConnectionId id, std::size_t bytes) {
    return {Step::Queue, id, 0, bytes, Admission::In};
}

// The byte rows are sums to follow by hand. In "the one that has read least goes", 0 is left with
// 10 bytes after its write, 1 and 2 hold 40 each, and the last 20 make 110, over the bound of 100.
// Dropping 1 leaves 70 bytes and two places. In the broadcast row, 4 times 30 makes 120; address 2
// holds 90 of it, so its oldest connection, 1, goes.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"the oldest of an address makes room for its newcomer",
         {2, 10, 100, 100},
         {admit(0, 1), admit(1, 2), admit(2, 1), admit(3, 1), admit(4, 1)},
         {0, 2},
         3},
        {"another address never loses a place to a full address",
         {3, 10, 100, 100},
         {admit(0, 7), admit(1, 7), admit(2, 9), admit(3, 9), admit(4, 9), admit(5, 9),
          admit(6, 9)},
         {2, 3},
         5},
        {"past the total, the address holding the most loses its oldest",
         {10, 4, 100, 100},
         {admit(0, 1), admit(1, 2), admit(2, 2), admit(3, 2), admit(4, 3)},
         {1},
         4},
        {"between addresses holding as many, the oldest place goes",
         {10, 4, 100, 100},
         {admit(0, 1), admit(1, 2), admit(2, 1), admit(3, 2), admit(4, 3)},
         {0},
         4},
        {"a proven connection leaves and is never chosen",
         {2, 10, 100, 100},
         {admit(0, 1), admit(1, 1), leave(0), admit(2, 1), admit(3, 1)},
         {1},
         2},
        {"past the byte bound, the one that has read least goes",
         {10, 10, 100, 100},
         {admit(0, 1), admit(1, 2), admit(2, 3), queue(0, 40), queue(1, 40), written(0, 30),
          queue(2, 40), queue(0, 20)},
         {1},
         2},
        {"a reading phone is never the one dropped",
         {10, 10, 100, 100},
         {admit(0, 1), admit(1, 2), queue(0, 30), queue(1, 30), written(0, 30), queue(0, 30),
          queue(1, 30), written(0, 30), queue(0, 30), queue(1, 30)},
         {1},
         1},
        {"bytes of a connection that left do not count",
         {10, 10, 100, 100},
         {admit(0, 1), admit(1, 2), queue(0, 90), leave(0), queue(1, 90), queue(0, 90)},
         {},
         1},
        {"a broadcast queued for all costs the busiest address first",
         {10, 10, 100, 100},
         {admit(0, 1), admit(1, 2), admit(2, 2), admit(3, 2), queue(0, 30), queue(1, 30),
          queue(2, 30), queue(3, 30)},
         {1},
         3},
        {"bytes arriving from them have a bound of their own",
         {10, 10, 100, 50},
         {admit(0, 1), admit(1, 2), arrive(0, 40), queue(1, 90), arrive(1, 20)},
         {0},
         1},
    };
    return all;
}

class AdmissionTable : public ::testing::TestWithParam<Scenario> {};

// Plays one scenario against a fresh Admission, recording each lost place through the callback
// given on admission.
TEST_P(AdmissionTable, DropsWhatTheRuleSays) {
    const Scenario& s = GetParam();
    Admission admission(s.bounds);
    std::vector<ConnectionId> dropped;
    // The id is captured by value, so the record names the connection that was admitted with this
    // callback, whichever later step causes the drop.
    auto drop_of = [&dropped](ConnectionId id) {
        return [&dropped, id] { dropped.push_back(id); };
    };
    for (const Step& step : s.steps) {
        switch (step.kind) {
            case Step::Admit:
                // What comes back is the callback of the connection that lost its place, not the
                // newcomer's; it is empty when there was room.
                if (auto d = admission.admit(step.id, addr(step.address), drop_of(step.id))) d();
                break;
            case Step::Leave: admission.leave(step.id); break;
            case Step::Queue:
                // One step may cost several connections their places, so this is a series of
                // callbacks, run in the order given.
                for (auto& d : admission.queued(step.id, step.bytes, step.flow)) d();
                break;
            case Step::Written: admission.written(step.id, step.bytes, step.flow); break;
        }
        // Checked after every step, so a bound exceeded midway shows even if later steps bring the
        // numbers down again. The bound per address is tested only through the expected drops.
        EXPECT_LE(admission.queued_bytes(Admission::Out), s.bounds.queued_bytes);
        EXPECT_LE(admission.queued_bytes(Admission::In), s.bounds.arriving_bytes);
        EXPECT_LE(admission.size(), s.bounds.total);
    }
    // Compares the order of the drops as well as the ids.
    EXPECT_EQ(dropped, s.dropped);
    EXPECT_EQ(admission.size(), s.held);
    // No scenario may admit a dropped id again, or this would fail.
    for (ConnectionId id : dropped) EXPECT_FALSE(admission.holds(id));
}

INSTANTIATE_TEST_SUITE_P(Rules, AdmissionTable, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must be unique: "total, the" becomes "total__the", and two
                             // scenarios differing only in punctuation would clash.
                             for (char c : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// A connection leaves once: a second leave, or one after it lost its place,
// tells so.
TEST(Admission, LeavingTellsWhetherThePlaceWasStillHeld) {
    // One place per address, so the second admission from the same address has to push out the
    // first.
    Admission admission({1, 10, 100, 100});
    admission.admit(0, addr(1), [] {});
    auto make_room = admission.admit(1, addr(1), [] {});
    ASSERT_TRUE(make_room);
    // The callback in make_room has not been run, yet the place is already gone: admit() itself
    // takes it away, and the callback only tells the loser.
    EXPECT_FALSE(admission.leave(0));
    EXPECT_TRUE(admission.leave(1));
    EXPECT_FALSE(admission.leave(1));
    EXPECT_EQ(admission.size(), 0u);
}

}  // namespace
}  // namespace vesk::server
