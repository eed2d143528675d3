#include "platform/hostname.hpp"

#include <windows.h>

#include <string>

#include "platform/utf16.hpp"

namespace vesk::desktop::platform {

std::optional<std::string> computer_name() {
    // First the length (terminator included), then the name itself.
    DWORD size = 0;
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size)) return std::string();
    if (GetLastError() != ERROR_MORE_DATA || size == 0) return std::nullopt;
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
        return std::nullopt;
    }
    name.resize(size);  // now the length without the terminator
    return utf16_to_utf8(std::u16string(name.begin(), name.end()));
}

}  // namespace vesk::desktop::platform
