/*
 * Checks how server events change a ViewState and how its status, connections, devices and notice
 * become the texts and rows to show. apply_event takes the event, the current list of trusted
 * devices and the time, updates the state and returns an effect for the caller to carry out. Times
 * are passed in as plain seconds, so ages come out the same on every run. The last tests cover
 * short_date, which gives the pairing day in the rows.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "logic/state.hpp"

namespace vesk::desktop {
namespace {

// Half an hour before midnight UTC: any zone an hour or more ahead is already on 8 March, so a
// date taken in local time would show up as wrong.
constexpr std::uint64_t MARCH_7_2025_2330_UTC = 1741390200;

// Filling the whole key with one byte gives phones with different key_byte values different keys,
// whatever their names.
core::TrustedDevice phone(std::uint8_t key_byte, std::string name,
                          std::uint64_t paired_at = MARCH_7_2025_2330_UTC) {
    core::TrustedDevice d;
    d.public_key.fill(key_byte);
    d.name = std::move(name);
    d.paired_at = paired_at;
    return d;
}

class View : public testing::Test {
protected:
    const core::TrustedDevice pixel = phone(1, "Pixel de Léa");
    const core::TrustedDevice galaxy = phone(2, "Galaxy", 1723680000);  // 15 August 2024
    const core::TrustedDevice stranger = phone(3, "Inconnu");
    ViewState view;
};

TEST_F(View, PairedSetsTheNoticeEndsTheLinkAndCompletesPairing) {
    view.pairing_link = "vesk://pair?v=1";
    // The second argument is the whole trusted list and replaces view.devices, order included; the
    // third becomes the notice's time.
    const auto effect = view.apply_event(server::event::Paired{pixel}, {galaxy, pixel}, 1000);
    EXPECT_EQ(effect, ViewEffect(effect::PairingCompleted{}));
    EXPECT_EQ(view.notice, (Notice{"Pixel de Léa associé", 1000}));
    EXPECT_EQ(view.pairing_link, std::nullopt);
    EXPECT_EQ(view.devices, (std::vector{galaxy, pixel}));
}

// The sensitive flag must reach the effect unchanged. The notice names the sender only, so the
// received text does not appear in it.
TEST_F(View, ClipAsksForTheTextToBeWrittenWithItsSensitivity) {
    const core::Clip clip{"id-1", "mot de passe", true};
    const auto effect = view.apply_event(server::event::Clip{clip, galaxy}, {galaxy}, 2000);
    EXPECT_EQ(effect, ViewEffect(effect::WriteText{"mot de passe", true}));
    EXPECT_EQ(view.notice, (Notice{"Texte reçu de Galaxy", 2000}));
}

TEST_F(View, ConnectedReplacesTheListAndKeepsTheNotice) {
    view.notice = Notice{"Galaxy associé", 10};
    const auto effect =
        view.apply_event(server::event::Connected{{pixel, pixel}}, {pixel, galaxy}, 50);
    EXPECT_EQ(effect, ViewEffect(effect::Nothing{}));
    EXPECT_EQ(view.connected, (std::vector{pixel, pixel}));
    // The notice keeps its own time, 10, and does not take the event's 50, so its age goes on
    // counting from when it was set.
    EXPECT_EQ(view.notice, (Notice{"Galaxy associé", 10}));
    EXPECT_EQ(view.devices, (std::vector{pixel, galaxy}));

    // An empty list means that the last phone left: connected is cleared, while the trusted
    // devices still come from the second argument.
    view.apply_event(server::event::Connected{{}}, {pixel}, 60);
    EXPECT_TRUE(view.connected.empty());
    EXPECT_EQ(view.devices, (std::vector{pixel}));
}

TEST_F(View, StatusLineByServerState) {
    // A new ViewState has had no status assigned, and that reads as starting.
    EXPECT_EQ(view.status_line(), "Démarrage…");
    view.status = status::Listening{47823};
    EXPECT_EQ(view.status_line(), "En attente du téléphone");
    view.connected = {pixel, galaxy};
    EXPECT_EQ(view.status_line(), "Connecté à Pixel de Léa, Galaxy");
    // A failure wins over whatever the connected list says.
    view.status = status::Failed{"Address already in use"};
    EXPECT_EQ(view.status_line(), "Erreur réseau : Address already in use");
}

// The connected list has one entry per connection, and the names are joined without removing
// repeats. With no notice set, the summary's second field is nullopt.
TEST_F(View, APhoneOnTwoConnectionsIsNamedTwice) {
    view.status = status::Listening{47823};
    view.apply_event(server::event::Connected{{pixel, pixel}}, {pixel}, 0);
    EXPECT_EQ(view.status_line(), "Connecté à Pixel de Léa, Pixel de Léa");
    EXPECT_EQ(view.phones_summary(0),
              PhonesSummary(summary::Syncing{"Pixel de Léa, Pixel de Léa", std::nullopt}));
}

TEST_F(View, SummaryByServerState) {
    EXPECT_EQ(view.phones_summary(0), PhonesSummary(summary::Starting{}));
    view.connected = {pixel};
    view.status = status::Failed{"permission refusée"};
    EXPECT_EQ(view.phones_summary(0), PhonesSummary(summary::Failed{"permission refusée"}));
    view.status = status::Listening{1};
    view.connected.clear();
    // With no phone connected the summary is plain Waiting, even though a fresh notice is there.
    view.notice = Notice{"Galaxy associé", 0};
    EXPECT_EQ(view.phones_summary(0), PhonesSummary(summary::Waiting{}));
}

TEST_F(View, NoticeAgeThresholds) {
    struct Case {
        std::int64_t age;
        const char* reads;
    };
    // Each unit starts exactly at its threshold and the division rounds down: 119 s is 1 min, 3599
    // s is 59 min and 86399 s is 23 h. Ages below 5 s, negative ones included, read as just now.
    const Case cases[] = {
        {0, "à l'instant"},
        {4, "à l'instant"},
        {5, "il y a 5 s"},
        {59, "il y a 59 s"},
        {60, "il y a 1 min"},
        {119, "il y a 1 min"},
        {3599, "il y a 59 min"},
        {3600, "il y a 1 h"},
        {86399, "il y a 23 h"},
        {86400, "il y a 1 j"},
        {10 * 86400 + 5, "il y a 10 j"},
        {-1, "à l'instant"},
        {-100000, "à l'instant"},  // clock set back
    };
    const std::int64_t set_at = 1741390200;
    view.status = status::Listening{47823};
    // The connected phone differs from the one just paired, so the line shows that the name in the
    // notice comes from the event and not from this list.
    view.connected = {galaxy};
    view.apply_event(server::event::Paired{pixel}, {pixel, galaxy}, set_at);
    for (const auto& c : cases) {
        EXPECT_EQ(view.phones_summary(set_at + c.age),
                  PhonesSummary(
                      summary::Syncing{"Galaxy", std::string("Pixel de Léa associé · ") + c.reads}))
            << c.age;
    }
}

TEST_F(View, NoticeAgeSurvivesExtremeTimes) {
    view.status = status::Listening{1};
    view.connected = {galaxy};
    // The true age, 2^64 - 1 seconds, does not fit in a signed 64-bit integer. The expected days
    // are (2^63 - 1) / 86400, so the difference has to stop at the largest value and not wrap to a
    // negative age.
    view.notice = Notice{"x", std::numeric_limits<std::int64_t>::min()};
    const auto s = view.phones_summary(std::numeric_limits<std::int64_t>::max());
    const auto* syncing = std::get_if<summary::Syncing>(&s);
    ASSERT_NE(syncing, nullptr);
    EXPECT_EQ(syncing->notice_line, "x · il y a 106751991167300 j");
}

TEST_F(View, RowsForTrustedPhonesOnlyWithTheirConnectionState) {
    view.devices = {pixel, galaxy};
    // The stranger is connected but not in devices, so it gets no row. Rows follow the order of
    // devices, not that of the connections.
    view.connected = {stranger, pixel};
    const auto rows = view.phone_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (PhoneRow{pixel.fingerprint(), "Pixel de Léa",
                                 "Connecté · associé le 7 mars", true}));
    EXPECT_EQ(rows[1],
              (PhoneRow{galaxy.fingerprint(), "Galaxy", "Hors ligne · associé le 15 août", false}));
    // A same-named phone with another key is another phone.
    view.connected = {phone(9, "Pixel de Léa")};
    // Rows are matched to connections by key, so sharing a name is not enough.
    EXPECT_FALSE(view.phone_rows()[0].connected);
}

TEST(ShortDate, IsTheUtcDayWhateverTheTimeZone) {
    const char* saved = std::getenv("TZ");
    // Copied before the loop, since setenv may invalidate the pointer from getenv; after that,
    // saved is only tested for null.
    const std::string restore = saved ? saved : "";
    for (const char* tz : {"UTC", "Pacific/Kiritimati", "Asia/Tokyo", "Europe/Paris",
                           "America/Los_Angeles", "Pacific/Pago_Pago"}) {
        setenv("TZ", tz, 1);
        tzset();
        // Must stay non-fatal: an ASSERT would leave the test before TZ is put back.
        EXPECT_EQ(short_date(MARCH_7_2025_2330_UTC), "7 mars") << tz;
    }
    if (saved) {
        setenv("TZ", restore.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // The C library keeps its own zone data, so it has to read the restored TZ again.
    tzset();
}

TEST(ShortDate, NamesEveryMonth) {
    // Noon UTC on the 15th of each month of 2025.
    const std::uint64_t mid_month[] = {1736942400, 1739620800, 1742040000, 1744718400,
                                       1747310400, 1749988800, 1752580800, 1755259200,
                                       1757937600, 1760529600, 1763208000, 1765800000};
    // In step with mid_month by index. The short names mars, mai, juin and août are written whole,
    // without a dot.
    const char* names[] = {"janv.", "févr.", "mars",  "avr.", "mai",  "juin",
                           "juil.", "août",  "sept.", "oct.", "nov.", "déc."};
    for (int m = 0; m < 12; ++m) {
        EXPECT_EQ(short_date(mid_month[m]), std::string("15 ") + names[m]);
    }
}

TEST(ShortDate, DayBoundariesAndTheEndOfTheCalendar) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    // Counted in days from 1 January 1970. Its last second, LAST_DAY * 86400 + 86399, still has a
    // date, and one second more has none.
    constexpr std::uint64_t LAST_DAY = 11248737;  // 31 December 32767
    // Pairs one second apart fix the change of day at midnight UTC. The values around 2^63 are
    // where a conversion to signed seconds would turn negative; they must read as unknown, not as
    // a date before 1970.
    const Case cases[] = {
        {0, "1 janv."},
        {1709208000, "29 févr."},  // 2024, leap day
        {1723680000 - 1, "14 août"},
        {1723680000, "15 août"},
        {1735689599, "31 déc."},
        {1735689600, "1 janv."},
        {LAST_DAY * 86400 + 86399, "31 déc."},
        {(LAST_DAY + 1) * 86400, "date inconnue"},
        {(std::uint64_t{1} << 63) - 1, "date inconnue"},
        {std::uint64_t{1} << 63, "date inconnue"},
        {std::numeric_limits<std::uint64_t>::max(), "date inconnue"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_date(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace vesk::desktop
