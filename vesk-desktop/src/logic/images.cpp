#include "logic/images.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>

#include "vesk/core/fatal.hpp"

namespace vesk::desktop {

namespace {

struct Rgba {
    std::uint8_t r, g, b, a;
};
constexpr Rgba TRANSPARENT{0, 0, 0, 0};
constexpr Rgba WHITE{255, 255, 255, 255};
constexpr Rgba TEAL{0x1B, 0x4B, 0x5A, 255};
constexpr Rgba BLACK{0, 0, 0, 255};

void put(RgbaBitmap& bitmap, std::size_t x, std::size_t y, Rgba colour) {
    const std::size_t at = (y * bitmap.width + x) * 4;
    bitmap.pixels[at] = colour.r;
    bitmap.pixels[at + 1] = colour.g;
    bitmap.pixels[at + 2] = colour.b;
    bitmap.pixels[at + 3] = colour.a;
}

RgbaBitmap blank(std::uint32_t side) {
    RgbaBitmap bitmap;
    bitmap.width = side;
    bitmap.height = side;
    bitmap.pixels.assign(static_cast<std::size_t>(side) * side * 4, 0);
    return bitmap;
}

struct QrDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

RgbaBitmap paint_tray_icon(std::uint32_t size) {
    RgbaBitmap bitmap = blank(size);
    const double s = size;
    const double c = 0.5 * s;
    const double half_straight = 0.06 * s;
    const double radius = 0.11 * s;
    const double half_stroke = 0.03 * s;
    const auto on_outline = [&](double px, double dy, double centre_x) {
        const double qx = std::max(std::abs(px - centre_x) - half_straight, 0.0);
        return std::abs(std::sqrt(qx * qx + dy * dy) - radius) <= half_stroke;
    };
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            const double px = x + 0.5;
            const double dx = px - c;
            const double dy = y + 0.5 - c;
            if (dx * dx + dy * dy > c * c) continue;  // stays transparent
            const bool outline = on_outline(px, dy, 0.34 * s) || on_outline(px, dy, 0.66 * s);
            const bool bar = std::abs(dx) <= 0.12 * s && std::abs(dy) <= half_stroke;
            put(bitmap, x, y, outline || bar ? WHITE : TEAL);
        }
    }
    return bitmap;
}

std::optional<RgbaBitmap> qr_bitmap(std::string_view text, std::uint32_t scale) {
    // Even all digits, the densest content, fit only 3057 to a version-40
    // symbol at level H.
    if (text.size() > 3057) return std::nullopt;
    errno = 0;
    std::unique_ptr<QRcode, QrDeleter> code;
    if (text.empty()) {
        // The string encoders refuse empty input, yet a symbol holding no
        // segment is a valid code for the empty text.
        QRinput* input = QRinput_new2(0, QR_ECLEVEL_H);
        if (input == nullptr) core::fatal("out of memory");
        code.reset(QRcode_encodeInput(input));
        QRinput_free(input);
    } else if (text.find('\0') == std::string_view::npos) {
        // Version 0 asks for the smallest version; QR_MODE_8 as the hint lets
        // the encoder split into numeric, alphanumeric and byte segments.
        const std::string terminated(text);
        code.reset(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1));
    } else {
        // The splitting encoder takes C strings; a NUL can only go in bytes.
        code.reset(QRcode_encodeData(static_cast<int>(text.size()),
                                     reinterpret_cast<const unsigned char*>(text.data()), 0,
                                     QR_ECLEVEL_H));
    }
    if (!code) {
        // ERANGE: too long for version 40; EINVAL: input the encoder refuses.
        if (errno == ERANGE || errno == EINVAL) return std::nullopt;
        core::fatal("out of memory");
    }
    const std::uint32_t modules = static_cast<std::uint32_t>(code->width);
    const std::uint32_t side = scale * (modules + 8);
    RgbaBitmap bitmap = blank(side);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const std::int64_t mx = static_cast<std::int64_t>(x / scale) - 4;
            const std::int64_t my = static_cast<std::int64_t>(y / scale) - 4;
            bool dark = false;
            if (mx >= 0 && my >= 0 && mx < modules && my < modules) {
                // Bit 0 of each module byte is its colour; the other bits
                // describe the module's role.
                dark = (code->data[my * modules + mx] & 1) != 0;
            }
            put(bitmap, x, y, dark ? BLACK : WHITE);
        }
    }
    return bitmap;
}

}  // namespace vesk::desktop
