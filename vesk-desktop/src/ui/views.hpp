#pragma once

// The two windows' content. Each view is a function of its inputs: the owner
// calls set_inputs() whenever they may have changed (every tick), and the view
// updates only what differs, so nothing flickers and the list keeps its scroll
// position.

#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logic/state.hpp"

namespace vesk::desktop::ui {

struct PairingInputs {
    std::optional<QImage> qr;  // the QR code of the current link, or nothing
    bool code_copied = false;
    // The line under the code that says no local network was found.
    bool no_local_network = false;
    bool dark = false;
};

class PairingView : public QWidget {
public:
    explicit PairingView(std::function<void()> on_copy, QWidget* parent = nullptr);
    ~PairingView() override;
    void set_inputs(const PairingInputs& inputs);

private:
    struct Impl;
    Impl* impl_;
};

struct PhonesInputs {
    PhonesSummary summary = summary::Starting{};
    std::vector<PhoneRow> rows;
    std::string network_line;
    std::optional<std::string> tray_error;  // the whole line, already filled in
    std::optional<ReachNotice> reach;       // why phones may not get through
    bool dark = false;
};

class PhonesView : public QWidget {
public:
    PhonesView(std::function<void(const std::string& fingerprint)> on_forget,
               std::function<void()> on_pair, QWidget* parent = nullptr);
    ~PhonesView() override;
    void set_inputs(const PhonesInputs& inputs);
    // The reach notice's controls: open the network settings, copy the command.
    void set_reach_actions(std::function<void()> on_settings, std::function<void()> on_copy);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace vesk::desktop::ui
