#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "check.hpp"
#include "vesk/core/random.hpp"

using vesk::core::random_bytes;

TEST(random_draws_16_and_32_bytes) {
    for (std::size_t n : {16U, 32U}) {
        std::vector<std::uint8_t> a(n), b(n);
        random_bytes(a);
        random_bytes(b);
        // Two draws of 128 or 256 bits never coincide, nor come out all zero,
        // from a working source.
        CHECK(a != b);
        CHECK(std::any_of(a.begin(), a.end(), [](std::uint8_t x) { return x != 0; }));
    }
}

VESK_CHILD(draw_random) {
    std::array<std::uint8_t, 32> key{};
    random_bytes(key);
    std::printf("drew 32 bytes\n");
}

namespace {

constexpr const wchar_t* NO_SOURCE_EXE = L"vesk-no-random-source.exe";
constexpr const wchar_t* NO_SOURCE_KEY = L"Software\\Wine\\AppDefaults\\vesk-no-random-source.exe";

// Wine's per-program DLL overrides: an empty value disables the DLL for
// programs of that file name only. (Wine takes WINEDLLOVERRIDES of a child
// from the Unix environment, not from the parent's, so the registry it is.)
bool disable_random_dlls() {
    HKEY key = nullptr;
    std::wstring path = std::wstring(NO_SOURCE_KEY) + L"\\DllOverrides";
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    bool ok = true;
    for (const wchar_t* dll : {L"bcrypt", L"bcryptprimitives"}) {
        ok = ok && RegSetValueExW(key, dll, 0, REG_SZ, reinterpret_cast<const BYTE*>(L""),
                                  sizeof(wchar_t)) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return ok;
}

}  // namespace

TEST(random_source_missing_is_fatal) {
    // Wine has no ProcessPrng, so BCryptGenRandom serves this program.
    auto served = vesk::wintest::run_child("draw_random");
    CHECK_EQ(served.exit_code, 0UL);
    CHECK(served.output.find("drew 32 bytes") != std::string::npos);

    // A copy of this program that Wine runs without bcrypt.dll has no source
    // left: it must stop with the fixed message before using any bytes.
    wchar_t temp[MAX_PATH];
    REQUIRE(GetTempPathW(MAX_PATH, temp) > 0);
    const std::wstring copy = std::wstring(temp) + NO_SOURCE_EXE;
    REQUIRE(CopyFileW(vesk::wintest::self_path().c_str(), copy.c_str(), FALSE));
    REQUIRE(disable_random_dlls());
    auto none = vesk::wintest::run_child("draw_random", copy);
    RegDeleteTreeW(HKEY_CURRENT_USER, NO_SOURCE_KEY);
    DeleteFileW(copy.c_str());

    CHECK(none.exit_code != 0UL);
    CHECK(none.output.find("operating system random source unavailable") != std::string::npos);
    CHECK(none.output.find("drew") == std::string::npos);
}
