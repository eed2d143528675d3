/*
 * Collects tests and child bodies while static objects are being built, then runs either the
 * matching tests in turn or a single child body, and reports through the exit code. Registration
 * objects fill one shared registry before main reads it. main clears current_failures before each
 * test and fail raises it, so a test is judged by the count left when its body ends, whether it
 * returned or threw. run_child starts a program with "--child NAME", which leads to the other
 * branch of main, and brings back its output and exit code.
 */
#include "check.hpp"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>

namespace vesk::wintest {
namespace {

struct Registry {
    // Tests run in the order they were registered. The names are kept as bare pointers, so they
    // must outlive the registry, as the literals made by the macros do.
    std::vector<std::pair<const char*, Body>> tests;
    // std::less<> allows a lookup by string_view without building a string.
    std::map<std::string, Body, std::less<>> children;
};

// Registration objects in different source files are constructed in no fixed order. A static
// inside the function exists from the first call on, whichever file comes first.
Registry& registry() {
    static Registry r;
    return r;
}

int current_failures = 0;

std::wstring widen(std::string_view text) {
    // MultiByteToWideChar fails on a length of 0, so empty text is answered here.
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace

Registration::Registration(const char* name, Body body, bool child) {
    if (child) {
        registry().children.emplace(name, body);
    } else {
        registry().tests.emplace_back(name, body);
    }
}

void fail(const char* file, int line, const std::string& message) {
    ++current_failures;
    std::printf("    %s:%d: %s\n", file, line, message.c_str());
    std::fflush(stdout);
}

void skip(const std::string& reason) { throw Skipped{reason}; }

std::wstring self_path() {
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

ChildResult run_child(std::string_view name, const std::wstring& program) {
    std::wstring command =
        L"\"" + (program.empty() ? self_path() : program) + L"\" --child " + widen(name);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ChildResult result;
    // All ones stands for a child that never ran: it stays when the pipe or the process cannot be
    // created.
    result.exit_code = ~0UL;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process);
    // ReadFile reports the end only once all write handles are closed; with this copy open the
    // loop below would never finish.
    CloseHandle(write_end);
    if (started) {
        char buffer[4096];
        DWORD got = 0;
        // Drain the pipe before waiting: a child that fills it would block on its write and never
        // exit.
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            result.output.append(buffer, got);
        }
        // The child's C runtime writes text mode: "\r\n" back to "\n".
        std::string::size_type at = 0;
        while ((at = result.output.find("\r\n", at)) != std::string::npos)
            result.output.erase(at, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exit_code = code;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(read_end);
    return result;
}

}  // namespace vesk::wintest

int main(int argc, char** argv) {
    using namespace vesk::wintest;
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        auto found = registry().children.find(std::string_view(argv[2]));
        if (found == registry().children.end()) return 2;
        found->second();
        return current_failures == 0 ? 0 : 1;
    }
    // An optional argument keeps only the tests whose name contains it.
    const char* filter = argc == 2 ? argv[1] : nullptr;
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    for (const auto& [name, body] : registry().tests) {
        if (filter != nullptr && std::strstr(name, filter) == nullptr) continue;
        current_failures = 0;
        std::printf("[ RUN  ] %s\n", name);
        std::fflush(stdout);
        std::string skip_reason;
        bool was_skipped = false;
        try {
            body();
        } catch (const Skipped& s) {
            was_skipped = true;
            skip_reason = s.reason;
        } catch (const Abort&) {
        } catch (const std::exception& e) {
            fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        } catch (...) {
            fail(__FILE__, __LINE__, "unknown exception");
        }
        // A skip counts only when nothing failed before it. REQUIRE needs no handling in its
        // catch, as it calls fail before throwing Abort.
        if (current_failures == 0 && was_skipped) {
            ++skipped;
            std::printf("[ SKIP ] %s: %s\n", name, skip_reason.c_str());
        } else if (current_failures == 0) {
            ++passed;
            std::printf("[  OK  ] %s\n", name);
        } else {
            ++failed;
            std::printf("[ FAIL ] %s\n", name);
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
    return failed == 0 ? 0 : 1;
}
