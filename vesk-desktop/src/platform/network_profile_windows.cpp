#include "platform/network_profile.hpp"

#include <windows.h>
#include <netlistmgr.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "platform/utf16.hpp"

namespace vesk::desktop::platform {

namespace {

// How often the Network List Manager is asked at most: a category changes
// when the user changes it, and the tick comes five times a second.
constexpr ULONGLONG ASK_EVERY_MS = 2000;

template <class T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p) p->Release();
    }
};

// The connected networks with their categories, or unknown when the
// Network List Manager cannot be asked.
NetworkProfile ask(INetworkListManager* manager) {
    Released<IEnumNetworks> networks;
    if (manager == nullptr ||
        FAILED(manager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, &networks.p)) ||
        networks.p == nullptr) {
        return {NetworkCategory::unknown, {}};
    }
    std::vector<ConnectedNetwork> connected;
    for (;;) {
        Released<INetwork> network;
        ULONG fetched = 0;
        if (networks.p->Next(1, &network.p, &fetched) != S_OK || fetched != 1) break;
        NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PRIVATE;
        if (FAILED(network.p->GetCategory(&category))) continue;
        ConnectedNetwork entry;
        entry.is_public = category == NLM_NETWORK_CATEGORY_PUBLIC;
        BSTR name = nullptr;
        if (SUCCEEDED(network.p->GetName(&name)) && name != nullptr) {
            entry.name = utf16_to_utf8(
                std::u16string_view(reinterpret_cast<const char16_t*>(name), SysStringLen(name)));
        }
        SysFreeString(name);
        connected.push_back(std::move(entry));
    }
    return profile_of(connected);
}

// Used from one thread (the user-interface thread): COM and the manager are
// set up on the first reading and kept, so a later reading costs one
// enumeration, not an activation.
class NetworkListProfiles final : public NetworkProfiles {
public:
    ~NetworkListProfiles() override {
        if (manager_.p) {
            manager_.p->Release();
            manager_.p = nullptr;
        }
        if (com_ours_) CoUninitialize();
    }

    NetworkProfile current() override {
        const ULONGLONG now = GetTickCount64();
        if (asked_ && now - asked_at_ < ASK_EVERY_MS) return last_;
        if (!asked_) {
            // RPC_E_CHANGED_MODE: COM is already up on this thread in the
            // other model, which serves as well; only our own set-up is undone.
            com_ours_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        }
        if (!manager_.p && FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                                   IID_INetworkListManager,
                                                   reinterpret_cast<void**>(&manager_.p)))) {
            manager_.p = nullptr;  // tried again at the next reading
        }
        last_ = ask(manager_.p);
        asked_ = true;
        asked_at_ = now;
        return last_;
    }

private:
    bool asked_ = false;
    bool com_ours_ = false;
    ULONGLONG asked_at_ = 0;
    NetworkProfile last_;
    Released<INetworkListManager> manager_;
};

}  // namespace

std::unique_ptr<NetworkProfiles> system_network_profiles() {
    return std::make_unique<NetworkListProfiles>();
}

}  // namespace vesk::desktop::platform
