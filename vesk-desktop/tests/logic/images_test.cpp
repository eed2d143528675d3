/*
 * Checks the pixels of the painted tray icon and of the QR bitmaps, both held as rows of RGBA
 * bytes. QR bitmaps are examined in two ways: check_frame walks the pixels for the white margin
 * and uniform modules, and zbar_decode saves the bitmap with the small PNG writer here and has the
 * external zbarimg program read it. The decoding tests therefore need a shell and zbarimg, while
 * the table of sizes rests on check_frame alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "logic/images.hpp"

namespace vesk::desktop {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Pixel at(const RgbaBitmap& b, std::uint32_t x, std::uint32_t y) {
    // Widened before multiplying, so the index is not computed in 32 bits. In a bitmap 64 wide,
    // (32, 10) gives (10 * 64 + 32) * 4 = 2688. There is no bounds check.
    const std::size_t i = (static_cast<std::size_t>(y) * b.width + x) * 4;
    return {b.pixels[i], b.pixels[i + 1], b.pixels[i + 2], b.pixels[i + 3]};
}

constexpr Pixel CLEAR{0, 0, 0, 0};
constexpr Pixel WHITE{255, 255, 255, 255};
constexpr Pixel BLACK{0, 0, 0, 255};
constexpr Pixel TEAL{0x1B, 0x4B, 0x5A, 255};

TEST(TrayIcon, Size64HasTheDiscTheBarAndThreeColours) {
    const RgbaBitmap icon = paint_tray_icon(64);
    ASSERT_EQ(icon.width, 64u);
    ASSERT_EQ(icon.height, 64u);
    ASSERT_EQ(icon.pixels.size(), 64u * 64 * 4);
    for (auto [x, y] : {std::pair{0u, 0u}, {63u, 0u}, {0u, 63u}, {63u, 63u}}) {
        EXPECT_EQ(at(icon, x, y), CLEAR) << x << "," << y;
    }
    EXPECT_EQ(at(icon, 32, 32), WHITE);
    EXPECT_EQ(at(icon, 32, 10), TEAL);
    // On the left link's outline: its centre is (21.76, 32), radius 7.04.
    EXPECT_EQ(at(icon, 21, 24), WHITE);
    std::set<Pixel> colours;
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) colours.insert(at(icon, x, y));
    }
    // Exact equality of the sets also rules out blended edge pixels, which would add further
    // colours.
    EXPECT_EQ(colours, (std::set<Pixel>{CLEAR, WHITE, TEAL}));
}

// A PNG writer just sufficient for a QR reader: RGBA, no filtering, deflate
// in stored blocks.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
    // Inverting on entry and again on return lets a previous result be passed as crc to continue
    // over more data.
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void put32(std::string& out, std::uint32_t v) {
    // Most significant byte first, as PNG fields and the zlib checksum need: 0x12345678 becomes 12
    // 34 56 78.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    // The length written above counts the data alone, while the CRC covers type and data; IEND
    // thus has length 0 but a CRC over its four letters.
    const std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, crc32(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

std::string png(const RgbaBitmap& b) {
    std::string raw;
    for (std::uint32_t y = 0; y < b.height; ++y) {
        raw.push_back('\0');  // filter: none
        raw.append(reinterpret_cast<const char*>(&b.pixels[std::size_t{y} * b.width * 4]),
                   std::size_t{b.width} * 4);
    }
    std::string z = "\x78\x01";
    std::uint32_t a = 1, s = 0;
    // Adler-32 of the uncompressed rows. The comma makes s use the a just updated, and unsigned
    // char keeps bytes above 127 from counting as negative.
    for (unsigned char c : raw) a = (a + c) % 65521, s = (s + a) % 65521;
    // A stored block has a 16-bit length, hence steps of 65535. The test for pos == 0 still emits
    // one empty block when there are no rows.
    for (std::size_t pos = 0; pos < raw.size() || pos == 0; pos += 65535) {
        const std::size_t len = std::min<std::size_t>(65535, raw.size() - pos);
        // The lowest bit marks the last block, and the zero bits above it mean stored. The length
        // follows, low byte first, then its complement.
        z.push_back(pos + len >= raw.size() ? '\1' : '\0');
        z.push_back(static_cast<char>(len & 0xFF));
        z.push_back(static_cast<char>(len >> 8));
        z.push_back(static_cast<char>(~len & 0xFF));
        z.push_back(static_cast<char>((~len >> 8) & 0xFF));
        z.append(raw, pos, len);
    }
    put32(z, (s << 16) | a);

    std::string ihdr;
    put32(ihdr, b.width);
    put32(ihdr, b.height);
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text zbarimg reads from the bitmap saved as PNG.
std::string zbar_decode(const RgbaBitmap& b) {
    // The process id keeps test processes running side by side off each other's files.
    const auto base =
        std::filesystem::temp_directory_path() / ("vesk-qr-" + std::to_string(::getpid()));
    const auto image = base.string() + ".png";
    const auto out_file = base.string() + ".out";
    const auto err_file = base.string() + ".err";
    // The temporary stream is closed at the end of this statement, so the image is complete before
    // zbarimg opens it.
    std::ofstream(image, std::ios::binary) << png(b);
    const int status = std::system(
        ("zbarimg -q --raw '" + image + "' >'" + out_file + "' 2>'" + err_file + "'").c_str());
    std::string out = slurp(out_file);
    // EXPECT rather than ASSERT, so that the files are still removed after a failure.
    EXPECT_EQ(status, 0) << "zbarimg failed: " << slurp(err_file);
    for (const auto& f : {image, out_file, err_file}) std::filesystem::remove(f);
    // Drops just the one newline that zbarimg adds after the text.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Checks the frame every QR bitmap has and answers its modules per side.
std::uint32_t check_frame(const RgbaBitmap& b, std::uint32_t scale) {
    EXPECT_EQ(b.width, b.height);
    EXPECT_EQ(b.pixels.size(), std::size_t{b.width} * b.height * 4);
    EXPECT_EQ(b.width % scale, 0u);
    // The quiet zone is 4 modules on each side: a bitmap 29 pixels wide at scale 1 has 29 - 8 = 21
    // modules.
    const std::uint32_t modules = b.width / scale - 8;
    EXPECT_EQ((modules - 17) % 4, 0u) << modules;  // 21, 25, ..., 177
    const std::uint32_t quiet = 4 * scale;
    for (std::uint32_t y = 0; y < b.height; ++y) {
        for (std::uint32_t x = 0; x < b.width; ++x) {
            const Pixel p = at(b, x, y);
            const bool in_quiet_zone =
                x < quiet || y < quiet || x >= b.width - quiet || y >= b.height - quiet;
            if (in_quiet_zone) {
                if (p != WHITE) {
                    ADD_FAILURE() << "quiet zone not white at " << x << "," << y;
                    return modules;
                }
            } else if ((p != WHITE && p != BLACK) || p != at(b, x - x % scale, y - y % scale)) {
                ADD_FAILURE() << "module not a uniform black or white square at " << x << "," << y;
                return modules;
            }
        }
    }
    return modules;
}

TEST(QrBitmap, APairingLinkAtScale8ReadsBackExactly) {
    const std::string link =
        "vesk://pair?v=1&pk=3p8sf8m2_hOQ9cvVm-Lmk2m4EGrQN1rKq0o5NfTt0Bg"
        "&t=Xw1o3qzP0r6T5bJ8yq4fR2vK9dC7mN1sL0aE3gH6jUk&n=Bureau%20de%20L%C3%A9a"
        "&h=192.168.1.20,10.0.0.7&p=47823";
    const auto bitmap = qr_bitmap(link, 8);
    ASSERT_TRUE(bitmap);
    check_frame(*bitmap, 8);
    // 4 modules of 8 pixels put the first dark pixel at (32, 32); its red byte is 0 for black.
    EXPECT_EQ(bitmap->pixels[4 * (std::size_t{bitmap->width} * 32 + 32)], 0)
        << "the finder pattern starts just inside the quiet zone";
    EXPECT_EQ(zbar_decode(*bitmap), link);
}

TEST(QrBitmap, UsesLevelHTheSmallestVersionAndTheBestSegments) {
    // Level H capacities: version 1 holds 17 digits, 10 alphanumerics or 7
    // bytes; version 40 holds 3057 digits or 1273 bytes.
    struct Case {
        std::string text;
        // No value means that the text fits no version at level H.
        std::optional<std::uint32_t> modules;
    };
    const Case cases[] = {
        {"12345678901234567", 21},
        {"123456789012345678", 25},
        {"HTTP://ZZ", 21},
        {"HTTP://ZZZ", 21},
        {"HTTP://ZZZZ", 25},
        {"vesk://", 21},
        {"vesk://p", 25},
        {std::string(3057, '7'), 177},
        {std::string(3058, '7'), std::nullopt},
        {std::string(1273, 'a'), 177},
        {std::string(1274, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto bitmap = qr_bitmap(c.text, 1);
        // Stops the test on a mismatch, so c.modules has a value whenever it is dereferenced
        // below.
        ASSERT_EQ(bitmap.has_value(), c.modules.has_value()) << c.text.size();
        if (bitmap) {
            EXPECT_EQ(check_frame(*bitmap, 1), *c.modules) << c.text.size();
        }
    }
}

TEST(QrBitmap, EncodesNonAsciiEmptyAndEmbeddedNulTexts) {
    const std::string accents = "Bureau de Léa — 7 mars";
    const auto bitmap = qr_bitmap(accents, 4);
    ASSERT_TRUE(bitmap);
    check_frame(*bitmap, 4);
    EXPECT_EQ(zbar_decode(*bitmap), accents);

    // The length is given because a view made from the literal alone would stop at the NUL. Three
    // bytes fit version 1, hence 21 modules.
    const auto with_nul = qr_bitmap(std::string_view("a\0b", 3), 4);
    ASSERT_TRUE(with_nul);
    EXPECT_EQ(check_frame(*with_nul, 4), 21u);

    // An empty text still gives a complete version 1 symbol, not a missing bitmap.
    const auto empty = qr_bitmap("", 2);
    ASSERT_TRUE(empty);
    EXPECT_EQ(check_frame(*empty, 2), 21u);
    EXPECT_EQ(zbar_decode(*empty), "");
}

}  // namespace
}  // namespace vesk::desktop
