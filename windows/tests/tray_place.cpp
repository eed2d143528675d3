// Prints where Wine's desktop process places its notification-area icons, one
// line per icon window: "left top right bottom" in screen pixels. Wine hands
// a click to the window its own record places under the pointer, so an icon
// recorded away from where the X notification area shows it never sees a
// click there. The Windows suite reads this when a click brought no menu.

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

DWORD tray_process = 0;

BOOL CALLBACK print_icon(HWND window, LPARAM) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[64];
    if (process != tray_process || GetClassNameW(window, name, 64) == 0 ||
        std::wcscmp(name, L"__wine_tray_icon") != 0 || !IsWindowVisible(window)) {
        return TRUE;
    }
    RECT r;
    if (GetWindowRect(window, &r))
        std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
    return TRUE;
}

}  // namespace

int main() {
    HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (tray == nullptr || GetWindowThreadProcessId(tray, &tray_process) == 0) {
        std::fprintf(stderr, "no notification area\n");
        return 1;
    }
    EnumWindows(print_icon, 0);
    return 0;
}
