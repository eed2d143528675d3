#pragma once

// The DNS-SD registration with the system's responder, apart from the lookup
// of dnsapi.dll so that a test can stand in for the responder.

#include <windows.h>
#include <windns.h>

#include <chrono>
#include <memory>

#include "vesk/server/advertise.hpp"

#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L  // winerror.h; missing from some mingw-w64 releases
#endif

namespace vesk::server::dnssd {

using ConstructFn = PDNS_SERVICE_INSTANCE(WINAPI*)(PCWSTR, PCWSTR, PIP4_ADDRESS, PIP6_ADDRESS, WORD,
                                                   WORD, WORD, DWORD, PCWSTR*, PCWSTR*);
using RegisterFn = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);
using FreeFn = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);

struct DnsApi {
    ConstructFn construct = nullptr;
    RegisterFn reg = nullptr;
    RegisterFn dereg = nullptr;
    FreeFn free_instance = nullptr;
};

// Registers `instance`, which is owned from here on. Both DnsServiceRegister
// and DnsServiceDeRegister complete on the responder's thread: the returned
// advertisement's destructor deregisters and waits for that completion, at
// most `wait` for each call, so no callback runs once it has returned. When a
// completion does not come in time, the request and its state are left alive
// for the late callback. An error code when the registration is refused.
Result<std::unique_ptr<Advertisement>, DWORD> register_instance(
    const DnsApi& api, PDNS_SERVICE_INSTANCE instance,
    std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace vesk::server::dnssd
