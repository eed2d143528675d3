#pragma once

// The windows in the states shown in the README, built the way the program
// builds them. Shared by the screenshot tests and the screenshot tool.

#include <QImage>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/views.hpp"

namespace vesk::desktop::ui::scenes {

// A pairing link of the usual shape, for a QR code as the program draws it.
extern const std::string kPairingLink;

// qr_bitmap at the program's scale of 8, as a QImage; nothing when it fails.
std::optional<QImage> qr_image(const std::string& text);

PairingInputs pairing(bool dark);
PhonesInputs phones_empty(bool dark);
// Two phones, the first connected, with a notice: the hero card is up.
PhonesInputs phones_two(bool dark);
// No phone yet, the server listening, and the notice of `problem`.
PhonesInputs phones_waiting_with(const ReachProblem& problem, bool dark);

struct Shot {
    std::string name;  // file name without extension
    std::unique_ptr<QWidget> view;
};

// Shown off screen at the window's default size (440 x 640), laid out.
void show_at_window_size(QWidget& view);
std::vector<Shot> all_shots();

}  // namespace vesk::desktop::ui::scenes
