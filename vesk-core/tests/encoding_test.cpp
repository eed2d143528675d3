/*
 * Pins the text encodings with fixed vectors, round trips and refusals: unpadded base64 in the url
 * alphabet, lower-case hex, SHA-256 with its short fingerprint, and percent-encoding. The refusal
 * list matters because a decoder that accepted several spellings of the same bytes would still
 * pass a round trip. The digests are compared as hex text, so a fault in the hex function shows up
 * in the SHA-256 test as well.
 */
#include <gtest/gtest.h>

#include "vesk/core/encoding.hpp"
#include "vesk/test_support/hex.hpp"

namespace vesk::core {
namespace {

using test_support::as_bytes;
using test_support::as_string;

TEST(Base64, KnownAnswers) {
    // RFC 4648 section 10, without padding, and the url alphabet's two letters.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encode_b64(as_bytes(plain)), encoded);
        const auto back = decode_b64(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(as_string(*back), plain);
    }
    const std::vector<std::uint8_t> zeros32(32, 0);
    // 32 bytes are 256 bits, which need 43 characters of 6 bits; 16 bytes are 128 bits and need
    // 22.
    EXPECT_EQ(encode_b64(zeros32), std::string(43, 'A'));
    EXPECT_EQ(encode_b64(std::vector<std::uint8_t>(16, 0xff)).size(), 22u);
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 300; ++n) {
        const auto back = decode_b64(encode_b64(bytes));
        ASSERT_TRUE(back) << n;
        ASSERT_EQ(*back, bytes);
        // 151 is odd, so n * 151 + 7 taken modulo 256 passes through all 256 byte values before it
        // repeats. The push follows the check, so the lengths tested are 0 to 299.
        bytes.push_back(static_cast<std::uint8_t>(n * 151 + 7));
    }
}

TEST(Base64, StrictDecodingRefuses) {
    // clang-format off
    const char* refused[] = {
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // 32 zero bytes, padded
        "Zg==", "Zm8=",                                  // padding
        "Zm9v YmFy", "Zm9v\n", " Zg", "\tZg",            // whitespace
        "Zm+v", "Zm/v",                                  // the standard alphabet's letters
        "Z", "Zm9vY",                                    // 4k+1 characters
        "Zh", "Zm9",                                     // non-zero leftover bits
        "Zm\xc3\xa9", "Zm9.",                            // foreign characters
    };
    // clang-format on
    for (const char* text : refused) EXPECT_FALSE(decode_b64(text)) << text;
    // The explicit length keeps the NUL inside the view; built from a plain pointer, the view
    // would end after "Zm".
    EXPECT_FALSE(decode_b64(std::string_view("Zm\0v", 4)));
    // The canonical neighbours of the leftover-bit cases are accepted.
    EXPECT_TRUE(decode_b64("Zg"));
    // '8' is 60, binary 111100, whose two spare low bits are zero; '9' is 61 and leaves a one
    // there, so "Zm9" is refused.
    EXPECT_TRUE(decode_b64("Zm8"));
}

TEST(Hex, LowerCaseMostSignificantFirst) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex_lower(bytes), "000fa5ff");
    EXPECT_EQ(hex_lower({}), "");
}

TEST(Sha256, KnownAnswersAndFingerprint) {
    EXPECT_EQ(hex_lower(sha256(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_lower(sha256({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Sixteen hex digits are the first 8 bytes of the digest.
    EXPECT_EQ(fingerprint(as_bytes("abc")), "ba7816bf8f01cfea");
    const std::vector<std::uint8_t> key(32, 0x42);
    const std::string fp = fingerprint(key);
    EXPECT_EQ(fp.size(), 16u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fp, hex_lower(sha256(key)).substr(0, 16));
}

TEST(PercentEncode, KeepsUnreservedEscapesEveryOtherByte) {
    EXPECT_EQ(percent_encode("Bureau de L\u00e9a"), "Bureau%20de%20L%C3%A9a");
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("a+b/c?d=e&f%"), "a%2Bb%2Fc%3Fd%3De%26f%25");
    EXPECT_EQ(percent_encode(std::string_view("\0\x7f", 2)), "%00%7F");
    EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace vesk::core
