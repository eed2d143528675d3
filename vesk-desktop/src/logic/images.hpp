#pragma once

// The two bitmaps the desktop draws itself: the tray icon and the QR code of
// a pairing link. RGBA, straight alpha, rows top to bottom.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk::desktop {

struct RgbaBitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4
};

// A pure function of `size`: disc, two link outlines and a centre bar in three
// colour values (transparent, white, #1B4B5A), hard edges.
RgbaBitmap paint_tray_icon(std::uint32_t size);

// Level H, smallest version, automatic mode and mask, 4-module quiet zone,
// black on white. Nothing when the text does not fit version 40.
std::optional<RgbaBitmap> qr_bitmap(std::string_view text, std::uint32_t scale);

}  // namespace vesk::desktop
