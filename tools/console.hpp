#pragma once

// The console as the tools' callers expect it on every system: arguments in
// UTF-8, and output lines ending in "\n".

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

namespace vesk::tools {

// Windows hands main() its arguments in the ANSI code page, which loses names
// such as "Léa": there they are read again from the wide command line.
// Owns the UTF-8 arguments; `argv()` points into them, ending with a null.
class Utf8Args {
public:
    Utf8Args(int argc, char** argv) {
#ifdef _WIN32
        int count = 0;
        if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
            for (int i = 0; i < count; ++i) {
                const int n =
                    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
                std::string arg(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
                if (n > 1)
                    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
                args_.push_back(std::move(arg));
            }
            LocalFree(wide);
        }
#endif
        if (args_.empty())
            for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
        for (auto& arg : args_) pointers_.push_back(arg.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

// Windows' text mode would end every printed line with "\r\n".
inline void lines_end_in_lf() {
#ifdef _WIN32
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

}  // namespace vesk::tools
