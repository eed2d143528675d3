// DNS-SD registration with the system's own responder (DnsServiceRegister,
// Windows 10 1809 and later). The functions are looked up at run time so the
// program still starts where dnsapi.dll lacks them; advertising then fails
// and the server runs unadvertised.

#include "vesk/server/advertise.hpp"

#include <windows.h>
#include <windns.h>

#include <string>

#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L  // winerror.h; missing from some mingw-w64 releases
#endif

namespace vesk::server {
namespace {

using ConstructFn = PDNS_SERVICE_INSTANCE(WINAPI*)(PCWSTR, PCWSTR, PIP4_ADDRESS, PIP6_ADDRESS, WORD,
                                                   WORD, WORD, DWORD, PCWSTR*, PCWSTR*);
using RegisterFn = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);
using FreeFn = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);

struct DnsApi {
    HMODULE module = nullptr;
    ConstructFn construct = nullptr;
    RegisterFn reg = nullptr;
    RegisterFn dereg = nullptr;
    FreeFn free_instance = nullptr;
};

template <class F>
F lookup(HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

void WINAPI on_registered(DWORD, PVOID, PDNS_SERVICE_INSTANCE instance) {
    // The outcome is not reported anywhere; only the copy handed back is ours.
    if (instance != nullptr) {
        HMODULE m = GetModuleHandleW(L"dnsapi.dll");
        if (auto f = m ? lookup<FreeFn>(m, "DnsServiceFreeInstance") : nullptr) f(instance);
    }
}

class WindowsAdvertisement final : public Advertisement {
public:
    WindowsAdvertisement(DnsApi api, PDNS_SERVICE_INSTANCE instance)
        : api_(api), instance_(instance) {
        request_.Version = DNS_QUERY_REQUEST_VERSION1;
        request_.InterfaceIndex = 0;
        request_.pServiceInstance = instance_;
        request_.pRegisterCompletionCallback = &on_registered;
        request_.pQueryContext = nullptr;
        request_.unicastEnabled = FALSE;
    }
    ~WindowsAdvertisement() override {
        if (registered_) api_.dereg(&request_, nullptr);
        api_.free_instance(instance_);
        FreeLibrary(api_.module);
    }
    DWORD start() {
        DWORD r = api_.reg(&request_, &cancel_);
        registered_ = r == DNS_REQUEST_PENDING;
        return r;
    }

private:
    DnsApi api_;
    PDNS_SERVICE_INSTANCE instance_;
    DNS_SERVICE_REGISTER_REQUEST request_{};
    DNS_SERVICE_CANCEL cancel_{};
    bool registered_ = false;
};

}  // namespace

Result<std::unique_ptr<Advertisement>, std::string> advertise(const std::string& name,
                                                              const core::Identity& identity,
                                                              std::uint16_t port) {
    using R = Result<std::unique_ptr<Advertisement>, std::string>;
    DnsApi api;
    api.module = LoadLibraryW(L"dnsapi.dll");
    if (api.module == nullptr) return R::failure("dnsapi.dll is not available");
    api.construct = lookup<ConstructFn>(api.module, "DnsServiceConstructInstance");
    api.reg = lookup<RegisterFn>(api.module, "DnsServiceRegister");
    api.dereg = lookup<RegisterFn>(api.module, "DnsServiceDeRegister");
    api.free_instance = lookup<FreeFn>(api.module, "DnsServiceFreeInstance");
    if (!api.construct || !api.reg || !api.dereg || !api.free_instance) {
        FreeLibrary(api.module);
        return R::failure("DnsServiceRegister is not available");
    }

    const core::PublicKey key = core::public_key_of(identity);
    const std::string fp = core::fingerprint(key);
    const std::wstring instance_name = widen(name + "." + SERVICE_TYPE + ".local");
    const std::wstring host = widen(advertised_host(key));
    const std::wstring txt_key = L"fp", txt_value = widen(fp);
    PCWSTR keys[] = {txt_key.c_str()};
    PCWSTR values[] = {txt_value.c_str()};
    // No address given: the responder answers with the interfaces' own.
    PDNS_SERVICE_INSTANCE instance = api.construct(instance_name.c_str(), host.c_str(), nullptr,
                                                   nullptr, port, 0, 0, 1, keys, values);
    if (instance == nullptr) {
        FreeLibrary(api.module);
        return R::failure("the service description was refused");
    }
    auto ad = std::make_unique<WindowsAdvertisement>(api, instance);
    if (DWORD r = ad->start(); r != DNS_REQUEST_PENDING)
        return R::failure("DnsServiceRegister failed with code " + std::to_string(r));
    return std::unique_ptr<Advertisement>(std::move(ad));
}

}  // namespace vesk::server
