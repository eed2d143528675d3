// Prints what is on the Windows clipboard, one line per format: the registered
// name (or the number of a predefined format) and, for blocks of 4 bytes, the
// 32-bit value they hold. The Windows suite reads the marks of a sensitive
// text with it, under the same Wine prefix as the program.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main() {
    for (int attempt = 0; !OpenClipboard(nullptr); ++attempt) {
        if (attempt == 50) {
            std::fprintf(stderr, "the clipboard stays busy\n");
            return 1;
        }
        Sleep(20);
    }
    for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
        char name[256];
        if (GetClipboardFormatNameA(f, name, sizeof name) <= 0)
            std::snprintf(name, sizeof name, "#%u", f);
        std::printf("%s", name);
        if (HANDLE data = GetClipboardData(f); data != nullptr && f >= 0xC000) {
            if (const void* p = GlobalLock(data)) {
                if (GlobalSize(data) == 4) {
                    std::uint32_t value = 0;
                    std::memcpy(&value, p, 4);
                    std::printf(" = %u", value);
                }
                GlobalUnlock(data);
            }
        }
        std::printf("\n");
    }
    CloseClipboard();
    return 0;
}
