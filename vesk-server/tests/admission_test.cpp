// The admission of unproven connections on its own: one table of scenarios,
// each a series of steps and the connections that must have lost their place.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <random>
#include <set>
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

struct Step {
    enum Kind { Admit, Leave, Closing, Queue, Reserve, Written, Count } kind;
    ConnectionId id;
    std::uint8_t address = 0;  // Admit
    std::size_t bytes = 0;     // Queue, Written; Count: its kernel queue
    Admission::Flow flow = Admission::Out;
    std::uint64_t acked = 0;  // Count: bytes its peer has acknowledged in all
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
Step closing(ConnectionId id) { return {Step::Closing, id}; }
Step queue(ConnectionId id, std::size_t bytes) { return {Step::Queue, id, 0, bytes}; }
Step reserve(ConnectionId id, std::size_t bytes) { return {Step::Reserve, id, 0, bytes}; }
Step written(ConnectionId id, std::size_t bytes) { return {Step::Written, id, 0, bytes}; }
Step count(ConnectionId id, std::size_t kernel, std::uint64_t acked) {
    return {Step::Count, id, 0, kernel, Admission::Out, acked};
}
Step arrive(ConnectionId id, std::size_t bytes) {
    return {Step::Queue, id, 0, bytes, Admission::In};
}

const std::vector<Scenario>& scenarios() {
    using std::chrono::milliseconds;
    // Bounds: per address, in all, bytes out, bytes in, stall (0: every
    // holder that has not written counts as stalled).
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
        {"a closing connection is the first of its address to make room",
         {2, 10, 100, 100},
         {admit(0, 1), admit(1, 1), closing(1), admit(2, 1)},
         {1},
         2},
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
        {"a broadcast queued for all counts once",
         {10, 10, 100, 100},
         {admit(0, 1), admit(1, 2), admit(2, 3), admit(3, 4), queue(0, 60), queue(1, 60),
          queue(2, 60), queue(3, 60)},
         {},
         4},
        {"past the bound, the address most over its share loses its connection holding the most",
         {10, 10, 100, 100},
         {admit(0, 1), admit(1, 2), admit(2, 2), reserve(0, 50), count(0, 0, 0), count(0, 0, 0),
          queue(2, 10), queue(1, 60)},
         {1},
         2},
        // Counted twice: the first count is what the second measures from.
        {"a broadcast waits for a copy being written to a peer that reads",
         {10, 10, 100, 100},
         {admit(0, 1), admit(1, 2), reserve(0, 50), count(0, 20, 1000), count(0, 10, 2000),
          queue(1, 60)},
         {},
         2},
        {"a fresh copy is waited for, and judged once its peer is seen taking nothing",
         {10, 10, 100, 100},
         {admit(0, 1), admit(1, 2), queue(0, 30), queue(1, 30), reserve(0, 50), queue(0, 30),
          queue(1, 30), count(0, 0, 0), count(0, 0, 0)},
         {0},
         1},
        {"a sealed copy that does not fit waits for a holder being read",
         {10, 10, 100, 100, milliseconds(1000)},
         {admit(0, 1), admit(1, 2), reserve(0, 60), reserve(1, 60), written(0, 60), reserve(1, 60)},
         {},
         2},
        {"a holder that stopped reading, over its share, makes room for a waiting address",
         {10, 10, 100, 100, milliseconds(0)},
         {admit(0, 1), admit(1, 2), admit(2, 3), reserve(0, 60), reserve(1, 30), reserve(2, 30)},
         {0},
         2},
        {"within an address its own connections make room",
         {10, 10, 100, 100, milliseconds(0)},
         {admit(0, 1), admit(1, 1), admit(2, 1), reserve(0, 40), reserve(1, 40), reserve(2, 40)},
         {1},
         2},
        {"an address within its share is waited for",
         {10, 10, 100, 100, milliseconds(0)},
         {admit(0, 1), admit(1, 2), reserve(0, 50), reserve(1, 60)},
         {},
         2},
        {"bytes of a connection that left do not count",
         {10, 10, 100, 100},
         {admit(0, 1), admit(1, 2), queue(0, 90), leave(0), queue(1, 90)},
         {},
         1},
        {"bytes arriving from them have a bound of their own",
         {10, 10, 100, 50},
         {admit(0, 1), admit(1, 2), arrive(0, 40), queue(1, 90), arrive(1, 20)},
         {0},
         1},
    };
    return all;
}

class AdmissionTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(AdmissionTable, DropsWhatTheRuleSays) {
    const Scenario& s = GetParam();
    Admission admission(s.bounds);
    std::vector<ConnectionId> dropped;
    auto drop_of = [&dropped](ConnectionId id) {
        return [&dropped, id] { dropped.push_back(id); };
    };
    for (const Step& step : s.steps) {
        switch (step.kind) {
            case Step::Admit:
                if (auto d = admission.admit(step.id, addr(step.address), drop_of(step.id))) d();
                break;
            case Step::Leave: admission.leave(step.id); break;
            case Step::Closing: admission.closing(step.id); break;
            case Step::Queue:
                for (auto& d : admission.queued(step.id, step.bytes, step.flow)) d();
                break;
            case Step::Reserve: {
                std::vector<Admission::Drop> drops;
                admission.reserve(step.id, step.bytes, drops);
                for (auto& d : drops) d();
                break;
            }
            case Step::Written: admission.written(step.id, step.bytes, step.flow); break;
            case Step::Count:
                for (auto& d :
                     admission.in_kernel(step.id, step.bytes, Admission::Clock::now(), step.acked))
                    d();
                break;
        }
        // Past the bound only by copies being written to peers that read,
        // each granted within it.
        EXPECT_LE(admission.judged_bytes(), s.bounds.queued_bytes);
        EXPECT_LE(admission.queued_bytes(Admission::Out), 2 * s.bounds.queued_bytes);
        EXPECT_LE(admission.queued_bytes(Admission::In), s.bounds.arriving_bytes);
        EXPECT_LE(admission.size(), s.bounds.total);
    }
    EXPECT_EQ(dropped, s.dropped);
    EXPECT_EQ(admission.size(), s.held);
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

namespace vesk::server {
namespace {

// The admission as a model: random sequences of connects, closes, close
// frames, broadcasts queued and taken, sealed copies asked for and written,
// and kernel queues that fill and drain, from several addresses. After every
// step: places per address and in all within their bounds, the bytes the
// bound judges within it, every drop of bytes on an address over its share,
// and the phones that read (each sealed copy written within the stall time)
// never taken from by a connection that waits.
TEST(AdmissionModel, InvariantsHoldAfterEveryStep) {
    using Clock = Admission::Clock;
    const Admission::Bounds bounds{4, 12, 1000, 500, std::chrono::milliseconds(100)};
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 random(seed);
        auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        };
        Admission admission(bounds);
        struct Model {
            std::uint8_t address;
            bool phone;          // reads: what it is sent is written at once
            std::size_t sealed;  // the copy being written
            std::size_t kernel;
            std::size_t backlog;
            std::size_t moved = 0;    // of the copy being written, into the kernel
            std::uint64_t acked = 0;  // what its peer has taken in all
        };
        std::map<ConnectionId, Model> live;
        std::set<ConnectionId> dropped;
        ConnectionId next = 0;
        auto now = Clock::time_point{} + std::chrono::hours(1);
        std::string trace;
        for (int step = 0; step < 400; ++step) {
            now += std::chrono::milliseconds(pick(40));
            const auto before = admission.snapshot();
            std::vector<Admission::Drop> drops;
            const int kind = static_cast<int>(pick(9));
            ConnectionId target =
                live.empty() ? 0 : std::next(live.begin(), pick(live.size()))->first;
            std::size_t extra = 0;      // bytes a reserve asks for, for `target`
            std::size_t broadcast = 0;  // bytes a broadcast queued for each
            if (kind == 0 || live.empty()) {
                const auto address = static_cast<std::uint8_t>(pick(4));
                const ConnectionId id = next++;
                live[id] = {address, address < 2 && pick(2) == 0, 0, 0, 0};
                trace += "admit " + std::to_string(id) + "@" + std::to_string(address) + "; ";
                if (auto d =
                        admission.admit(id, addr(address), [&dropped, id] { dropped.insert(id); }))
                    drops.push_back(std::move(d));
            } else if (kind == 1) {
                trace += "leave " + std::to_string(target) + "; ";
                admission.leave(target);
                live.erase(target);
            } else if (kind == 2) {
                admission.closing(target);
            } else if (kind == 3) {
                // A broadcast, queued for every live connection.
                const std::size_t bytes = 1 + pick(300);
                broadcast = bytes;
                trace += "broadcast " + std::to_string(bytes) + "; ";
                for (auto& [id, m] : live) {
                    for (auto& d : admission.queued(id, bytes)) drops.push_back(std::move(d));
                    m.backlog += bytes;
                }
            } else if (kind == 4 && live[target].backlog > 0) {
                const std::size_t bytes = live[target].backlog;
                admission.took(target, bytes);
                live[target].backlog = 0;
            } else if (kind == 5 && live[target].sealed == 0) {
                // A task asks for room for one sealed copy at a time.
                const std::size_t bytes = 1 + pick(400);
                trace += "reserve " + std::to_string(target) + ":" + std::to_string(bytes) + "; ";
                const auto room = admission.reserve(target, bytes, drops, now);
                if (room == Admission::Room::Granted) {
                    auto& m = live[target];
                    m.sealed = bytes;
                    m.moved = 0;
                    if (m.phone) {
                        // A phone reads: its copy is written within the stall time.
                        admission.written(target, bytes);
                        m.acked += bytes;
                        for (auto& d : admission.in_kernel(target, 0, now, m.acked))
                            drops.push_back(std::move(d));
                        m.sealed = 0;
                    }
                }
                extra = bytes;
            } else if (kind == 6 && live[target].sealed > 0) {
                // The copy's write completes: the kernel has taken the rest.
                auto& m = live[target];
                admission.written(target, m.sealed);
                m.kernel += m.sealed - m.moved;
                m.sealed = m.moved = 0;
                for (auto& d : admission.in_kernel(target, m.kernel, now, m.acked))
                    drops.push_back(std::move(d));
            } else if (kind == 7) {
                // The kernel takes some of the copy being written, or drains.
                auto& m = live[target];
                if (m.sealed > m.moved && pick(2) == 0) {
                    const std::size_t g = pick(m.sealed - m.moved + 1);
                    m.kernel += g;
                    m.moved += g;
                } else {
                    const std::size_t d = pick(m.kernel + 1);
                    m.kernel -= d;
                    m.moved -= std::min(m.moved, d);
                    m.acked += d;
                }
                for (auto& d : admission.in_kernel(target, m.kernel, now, m.acked))
                    drops.push_back(std::move(d));
            }
            std::set<ConnectionId> phones;
            for (const auto& [id, m] : live)
                if (m.phone) phones.insert(id);
            for (auto& d : drops) d();
            for (ConnectionId id : dropped) live.erase(id);

            SCOPED_TRACE("seed " + std::to_string(seed) + ": " + trace);
            const auto after = admission.snapshot();
            std::map<std::uint8_t, std::size_t> places;
            for (const auto& [id, held] : after) ++places[held.address[15]];
            for (const auto& [address, n] : places) ASSERT_LE(n, bounds.per_address);
            ASSERT_LE(after.size(), bounds.total);
            // Past the bound only by copies being written to peers that read,
            // each granted within it.
            ASSERT_LE(admission.judged_bytes(), bounds.queued_bytes);
            ASSERT_LE(admission.queued_bytes(), 2 * bounds.queued_bytes);
            // What is held: the longest backlog, and every place's own bytes
            // (what it holds past its backlog).
            std::size_t longest = 0, backlogs = 0, held_total = 0;
            for (const auto& [id, m] : live) {
                longest = std::max(longest, m.backlog);
                backlogs += m.backlog;
            }
            for (const auto& [id, h] : after) held_total += h.bytes;
            ASSERT_EQ(admission.queued_bytes(), longest + held_total - backlogs);
            // Every connection that lost bytes was on an address over its
            // share as the step found it (with what the step added), and a
            // phone that reads never made room for one that waits.
            if (kind == 3 || kind == 5 || kind == 7) {
                std::map<Admission::Address, std::size_t> held;
                for (const auto& [id, h] : before)
                    held[h.address] += h.bytes + (kind == 3 ? broadcast : 0);
                if (kind == 5 && before.count(target)) held[before.at(target).address] += extra;
                const std::size_t share = held.empty() ? 0 : bounds.queued_bytes / held.size();
                for (ConnectionId id : dropped) {
                    if (!before.count(id)) continue;
                    if (kind != 7) {
                        ASSERT_GT(held[before.at(id).address], share) << "connection " << id;
                    }
                    if (kind == 5) {
                        ASSERT_FALSE(phones.count(id)) << "phone " << id;
                    }
                }
            }
            dropped.clear();
        }
    }
}

}  // namespace
}  // namespace vesk::server
