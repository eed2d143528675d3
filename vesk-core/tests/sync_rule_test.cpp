/*
 * Pins down what may leave the clipboard and when a text counts as new. The should_sync checks are
 * stateless: format names and an optional text go in, a yes or no comes out. The ClipboardLogic
 * test is one running sequence, so each expectation there depends on the calls before it. A last
 * test checks that the random source fills a buffer and does not repeat itself.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "vesk/core/clipboard_logic.hpp"
#include "vesk/core/random.hpp"
#include "vesk/core/sync_rule.hpp"

namespace vesk::core {
namespace {

TEST(ShouldSync, TextAndFormatRules) {
    // The limit is inclusive: MAX_SYNC_BYTES characters still sync, one more does not.
    const std::string at_limit(MAX_SYNC_BYTES, 'a');
    const std::string over_limit(MAX_SYNC_BYTES + 1, 'a');
    struct Case {
        const char* what;
        std::vector<std::string> formats;
        std::optional<std::string> text;
        bool expected;
    };
    const Case cases[] = {
        {"no text", {}, std::nullopt, false},
        {"empty text, no formats", {}, std::string(), false},
        {"plain text, no formats", {}, std::string("hello"), true},
        {"exactly the limit", {"text/plain"}, at_limit, true},
        {"one byte over the limit", {}, over_limit, false},
        {"history flag, whatever its value",
         {"CF_UNICODETEXT", "CanIncludeInClipboardHistory"},
         std::string("pw"),
         false},
        {"kde password hint",
         {"text/plain", "x-kde-passwordManagerHint"},
         std::string("pw"),
         false},
        {"marker as prefix only",
         {"ExcludeClipboardContentFromMonitorProcessingX"},
         std::string("a"),
         true},
        {"marker in other case", {"x-kde-passwordmanagerhint"}, std::string("a"), true},
        {"ordinary formats", {"text/plain", "UTF8_STRING"}, std::string("a"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_sync(c.formats, c.text), c.expected) << c.what;
    }
    // Walks the marker list itself, so a marker added there is covered without a new case. One
    // marker beside an ordinary format is enough to refuse the text.
    for (const auto marker : MARKER_FORMATS) {
        const std::vector<std::string> formats = {"text/plain", std::string(marker)};
        EXPECT_FALSE(should_sync(formats, std::string("x"))) << marker;
    }
}

TEST(ClipboardLogic, ObserveAndRememberSequence) {
    ClipboardLogic logic;
    EXPECT_TRUE(logic.observe(""));  // no last text yet: even the empty text is new
    EXPECT_TRUE(logic.observe("a"));
    EXPECT_FALSE(logic.observe("a"));
    logic.remember("from phone");
    EXPECT_FALSE(logic.observe("from phone"));  // not echoed back
    EXPECT_TRUE(logic.observe("other"));
    // Only the latest text is compared: "other" has replaced "from phone", so the same words are
    // new again.
    EXPECT_TRUE(logic.observe("from phone"));
    logic.remember("from phone");
    logic.remember("from phone");  // unconditional
    EXPECT_EQ(logic.last(), "from phone");

    ClipboardLogic seeded(std::string("start"));
    EXPECT_FALSE(seeded.observe("start"));
    EXPECT_TRUE(seeded.observe("Start"));
}

TEST(RandomBytes, FillsWholeBufferWithFreshBytes) {
    // 64 zero bytes would come up with probability 2^-512.
    std::vector<std::uint8_t> big(64, 0);
    random_bytes(big);
    EXPECT_TRUE(std::any_of(big.begin(), big.end(), [](std::uint8_t b) { return b != 0; }));
    // Two equal arrays would come up by chance with probability 2^-256.
    EXPECT_NE(random_array<32>(), random_array<32>());
}

}  // namespace
}  // namespace vesk::core
