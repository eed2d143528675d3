// DNS-SD registration with the system's own responder (DnsServiceRegister,
// Windows 10 1809 and later). The functions are looked up at run time so the
// program still starts where dnsapi.dll lacks them; advertising then fails
// and the server runs unadvertised.

#include "vesk/server/advertise.hpp"

#include <windows.h>
#include <windns.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "advertise_windows.hpp"

namespace vesk::server {
namespace dnssd {
namespace {

template <class F>
F lookup(HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// What the responder's thread touches: the request it was given and the
// count of completions. Owned by the advertisement, or left alive for a
// completion that never came in time.
struct Registration {
    DnsApi api;
    DNS_SERVICE_REGISTER_REQUEST request{};
    DNS_SERVICE_CANCEL cancel{};
    std::mutex lock;
    std::condition_variable completed;
    int completions = 0;

    bool wait_for(int count, std::chrono::milliseconds wait) {
        std::unique_lock held(lock);
        return completed.wait_for(held, wait, [&] { return completions >= count; });
    }
};

void WINAPI on_completed(DWORD, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    auto* registration = static_cast<Registration*>(context);
    // The outcome is not reported anywhere; only the copy handed back is ours.
    if (instance != nullptr) registration->api.free_instance(instance);
    std::lock_guard held(registration->lock);
    ++registration->completions;
    registration->completed.notify_all();
}

class WindowsAdvertisement final : public Advertisement {
public:
    WindowsAdvertisement(std::unique_ptr<Registration> registration, std::chrono::milliseconds wait)
        : registration_(std::move(registration)), wait_(wait) {}
    ~WindowsAdvertisement() override {
        Registration& r = *registration_;
        // The registration's own completion first, so that the
        // deregistration's is the last call the responder makes.
        bool quiet = r.wait_for(1, wait_);
        if (quiet && r.api.dereg(&r.request, nullptr) == DNS_REQUEST_PENDING)
            quiet = r.wait_for(2, wait_);
        if (!quiet) {
            // A late completion still finds its request and state.
            (void)registration_.release();
            return;
        }
        r.api.free_instance(r.request.pServiceInstance);
    }

private:
    std::unique_ptr<Registration> registration_;
    std::chrono::milliseconds wait_;
};

}  // namespace

Result<std::unique_ptr<Advertisement>, DWORD> register_instance(const DnsApi& api,
                                                                PDNS_SERVICE_INSTANCE instance,
                                                                std::chrono::milliseconds wait) {
    using R = Result<std::unique_ptr<Advertisement>, DWORD>;
    auto registration = std::make_unique<Registration>();
    registration->api = api;
    DNS_SERVICE_REGISTER_REQUEST& request = registration->request;
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = 0;
    request.pServiceInstance = instance;
    request.pRegisterCompletionCallback = &on_completed;
    request.pQueryContext = registration.get();
    request.unicastEnabled = FALSE;
    const DWORD r = api.reg(&request, &registration->cancel);
    if (r != DNS_REQUEST_PENDING) {
        // Refused at once: no completion will come.
        api.free_instance(instance);
        return R::failure(r);
    }
    return std::unique_ptr<Advertisement>(
        std::make_unique<WindowsAdvertisement>(std::move(registration), wait));
}

}  // namespace dnssd

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// dnsapi.dll's service calls, looked up once. The library stays loaded for
// the life of the process: the responder's threads run its code until they
// return from the last completion.
const dnssd::DnsApi* dns_api() {
    static const dnssd::DnsApi* const api = []() -> const dnssd::DnsApi* {
        HMODULE module = LoadLibraryW(L"dnsapi.dll");
        if (module == nullptr) return nullptr;
        static dnssd::DnsApi found;
        found.construct = dnssd::lookup<dnssd::ConstructFn>(module, "DnsServiceConstructInstance");
        found.reg = dnssd::lookup<dnssd::RegisterFn>(module, "DnsServiceRegister");
        found.dereg = dnssd::lookup<dnssd::RegisterFn>(module, "DnsServiceDeRegister");
        found.free_instance = dnssd::lookup<dnssd::FreeFn>(module, "DnsServiceFreeInstance");
        if (!found.construct || !found.reg || !found.dereg || !found.free_instance) {
            FreeLibrary(module);
            return nullptr;
        }
        return &found;
    }();
    return api;
}

}  // namespace

Result<std::unique_ptr<Advertisement>, std::string> advertise(const std::string& name,
                                                              const core::Identity& identity,
                                                              std::uint16_t port) {
    using R = Result<std::unique_ptr<Advertisement>, std::string>;
    const dnssd::DnsApi* api = dns_api();
    if (api == nullptr) return R::failure("DnsServiceRegister is not available");

    const core::PublicKey key = core::public_key_of(identity);
    const std::string fp = core::fingerprint(key);
    const std::wstring instance_name = widen(name + "." + SERVICE_TYPE + ".local");
    const std::wstring host = widen(advertised_host(key));
    const std::wstring txt_key = L"fp", txt_value = widen(fp);
    PCWSTR keys[] = {txt_key.c_str()};
    PCWSTR values[] = {txt_value.c_str()};
    // No address given: the responder answers with the interfaces' own.
    PDNS_SERVICE_INSTANCE instance = api->construct(instance_name.c_str(), host.c_str(), nullptr,
                                                    nullptr, port, 0, 0, 1, keys, values);
    if (instance == nullptr) return R::failure("the service description was refused");
    auto registered = dnssd::register_instance(*api, instance);
    if (!registered)
        return R::failure("DnsServiceRegister failed with code " +
                          std::to_string(registered.error()));
    return std::move(*registered);
}

}  // namespace vesk::server
