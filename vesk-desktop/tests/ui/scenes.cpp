/*
 * Builds the pairing and phone-list windows with fixed French sample data, for grabbing as images.
 * The input functions are plain value builders that take the theme as a flag; all_shots feeds
 * their results to real views, gives each view a name, and shows them through show_at_window_size
 * once the whole list is complete. Callers therefore receive widgets that are already laid out. A
 * QApplication must exist before a view is built.
 */
#include "scenes.hpp"

#include <QApplication>

#include "logic/images.hpp"

namespace vesk::desktop::ui::scenes {

// The computer name and port are the ones that the phone lists show in their network line, so the
// scenes agree with each other.
const std::string kPairingLink =
    "vesk://pair?v=1&pk=8pJ3rT0cXq2m0V3yFz5rQ1kLbN6uW9aHsD4gE7fJ2cI&"
    "t=Zq1Xw2Ec3Rv4Tb5Yn6Um7Ik8Ol9Pa0Sd1Fg2Hj3Kl4M&n=bureau-claire&h=192.168.1.20,10.0.0.7&p=47823";

std::optional<QImage> qr_image(const std::string& text) {
    const auto bitmap = qr_bitmap(text, 8);
    if (!bitmap) return std::nullopt;
    // This QImage only borrows the bitmap's pixels. The fourth argument is the row stride: 4 bytes
    // per RGBA pixel, with no padding.
    const QImage view(bitmap->pixels.data(), static_cast<int>(bitmap->width),
                      static_cast<int>(bitmap->height), static_cast<qsizetype>(bitmap->width) * 4,
                      QImage::Format_RGBA8888);
    // The deep copy is needed because `bitmap` dies on return, which would leave `view` pointing
    // at freed pixels.
    return view.copy();
}

PairingInputs pairing(bool dark) {
    return {.qr = qr_image(kPairingLink),
            .code_copied = false,
            .no_local_network = false,
            .dark = dark};
}

PhonesInputs phones_waiting_with(const ReachProblem& problem, bool dark) {
    ViewState state;
    state.status = status::Listening{47823};
    state.reach = problem;
    PhonesInputs inputs = phones_empty(dark);
    // The notice is derived from a ViewState that is listening, not written by hand, so the scene
    // carries the program's own wording.
    inputs.reach = state.reach_notice();
    return inputs;
}

PhonesInputs phones_empty(bool dark) {
    return {.summary = summary::Waiting{},
            .rows = {},
            .network_line = "Visible sur le réseau local comme « bureau-claire » · port 47823",
            .tray_error = std::nullopt,
            .reach = std::nullopt,
            .dark = dark};
}

PhonesInputs phones_two(bool dark) {
    return {
        .summary = summary::Syncing{.names = "Pixel de Claire",
                                    .notice_line = "Texte reçu de Pixel de Claire · il y a 2 min"},
        .rows = {{.fingerprint = "3f9a1c0b7d2e4a61",
                  .name = "Pixel de Claire",
                  .subtitle = "Connecté · associé le 7 mars",
                  .connected = true},
                 {.fingerprint = "b41e09d27c3a5f88",
                  .name = "Galaxy A54",
                  .subtitle = "Hors ligne · associé le 12 janv.",
                  .connected = false}},
        .network_line = "Visible sur le réseau local comme « bureau-claire » · port 47823",
        .tray_error = std::nullopt,
        .reach = std::nullopt,
        .dark = dark};
}

void show_at_window_size(QWidget& view) {
    // Must be set before show(), or the window would appear on a real display.
    view.setAttribute(Qt::WA_DontShowOnScreen, true);
    view.resize(440, 640);
    view.show();
    QApplication::processEvents();
    // A second pass runs events that were queued while the first was being handled.
    QApplication::processEvents();
}

std::vector<Shot> all_shots() {
    std::vector<Shot> shots;
    for (const bool dark : {false, true}) {
        const std::string theme = dark ? "dark" : "light";
        auto pairing_view = std::make_unique<PairingView>([] {});
        pairing_view->set_inputs(pairing(dark));
        shots.push_back({"pairing-" + theme, std::move(pairing_view)});

        auto empty = std::make_unique<PhonesView>([](const std::string&) {}, [] {});
        empty->set_inputs(phones_empty(dark));
        shots.push_back({"phones-empty-" + theme, std::move(empty)});

        auto two = std::make_unique<PhonesView>([](const std::string&) {}, [] {});
        two->set_inputs(phones_two(dark));
        shots.push_back({"phones-" + theme, std::move(two)});
    }
    // Why phones do not arrive, in the light theme: each notice, and the
    // pairing window of a computer on no local network.
    const std::pair<const char*, ReachProblem> notices[] = {
        {"phones-public-network-light", reach::PublicNetwork{"Wi-Fi Café"}},
        {"phones-firewall-light", reach::FirewallClosed{"public", 47823}},
        {"phones-firewall-unknown-light", reach::FirewallUnknown{"public", 47823}},
    };
    for (const auto& [name, problem] : notices) {
        auto view = std::make_unique<PhonesView>([](const std::string&) {}, [] {});
        view->set_inputs(phones_waiting_with(problem, false));
        shots.push_back({name, std::move(view)});
    }
    auto lonely = std::make_unique<PairingView>([] {});
    PairingInputs no_network = pairing(false);
    no_network.no_local_network = true;
    lonely->set_inputs(no_network);
    shots.push_back({"pairing-no-network-light", std::move(lonely)});

    // Shown last, when every view has its inputs, so the first layout already sees the final
    // content. Two themes of three scenes, three notices and one lonely pairing window make ten
    // shots.
    for (auto& shot : shots) show_at_window_size(*shot.view);
    return shots;
}

}  // namespace vesk::desktop::ui::scenes
