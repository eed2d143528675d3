// The operating-system random source on Windows: ProcessPrng from
// bcryptprimitives.dll. Wine 8 lacks it, so BCryptGenRandom with the
// system-preferred generator stands in. Both are looked up at run time, which
// keeps the core free of import libraries.
#define WIN32_LEAN_AND_MEAN
#include "vesk/core/random.hpp"

#include <windows.h>

#include <climits>

#include "vesk/core/fatal.hpp"

namespace vesk::core {
namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);
using BCryptGenRandomFn = LONG(WINAPI*)(void*, PUCHAR, ULONG, ULONG);
constexpr ULONG USE_SYSTEM_PREFERRED_RNG = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG

template <class Fn>
Fn lookup(const wchar_t* dll, const char* name) {
    HMODULE module = LoadLibraryW(dll);
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct Source {
    ProcessPrngFn process_prng = lookup<ProcessPrngFn>(L"bcryptprimitives.dll", "ProcessPrng");
    BCryptGenRandomFn gen_random =
        process_prng ? nullptr : lookup<BCryptGenRandomFn>(L"bcrypt.dll", "BCryptGenRandom");
};

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
    static const Source source;
    if (out.empty()) return;
    if (source.process_prng != nullptr) {
        // ProcessPrng is documented to always succeed and return TRUE.
        if (source.process_prng(out.data(), out.size())) return;
    } else if (source.gen_random != nullptr && out.size() <= ULONG_MAX) {
        if (source.gen_random(nullptr, out.data(), static_cast<ULONG>(out.size()),
                              USE_SYSTEM_PREFERRED_RNG) >= 0) {
            return;
        }
    }
    fatal("operating system random source unavailable");
}

}  // namespace vesk::core
