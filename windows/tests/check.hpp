#pragma once

// A minimal test runner for the Windows layer under Wine: tests register
// themselves, CHECK records a failure and goes on, REQUIRE ends the test.
// The program prints one line per test and closes with
// "N passed, N failed, N skipped".
//
// Some behaviours end the process (fatal errors) or need a clean environment;
// those run as child processes of the test program: VESK_CHILD registers a
// body that `vesk-windows-tests.exe --child NAME` runs, and run_child starts it.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::wintest {

using Body = void (*)();

struct Registration {
    Registration(const char* name, Body body, bool child);
};

// Records a failure of the running test.
void fail(const char* file, int line, const std::string& message);

// Ends the running test as skipped, with the reason (counted apart from the
// passed ones).
[[noreturn]] void skip(const std::string& reason);

// Thrown by REQUIRE to end the running test early.
struct Abort {};

// Thrown by skip().
struct Skipped {
    std::string reason;
};

struct ChildResult {
    unsigned long exit_code = 0;
    std::string output;  // stdout and stderr together, lines ending in "\n"
};

// The path of this test program.
std::wstring self_path();

// Runs `program` (by default this test program, else a copy of it) with
// `--child name` and waits for it.
ChildResult run_child(std::string_view name, const std::wstring& program = {});

template <class T>
std::string show(const T& value) {
    std::ostringstream out;
    if constexpr (requires { out << value; }) {
        out << value;
    } else {
        out << "<value>";
    }
    return out.str();
}

}  // namespace vesk::wintest

#define VESK_CAT2(a, b) a##b
#define VESK_CAT(a, b) VESK_CAT2(a, b)

#define TEST(name)                                                                                \
    static void name();                                                                           \
    static const ::vesk::wintest::Registration VESK_CAT(name, _registration)(#name, name, false); \
    static void name()

#define VESK_CHILD(name)                                                              \
    static void VESK_CAT(child_, name)();                                             \
    static const ::vesk::wintest::Registration VESK_CAT(child_, name##_registration)( \
        #name, VESK_CAT(child_, name), true);                                         \
    static void VESK_CAT(child_, name)()

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) ::vesk::wintest::fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
    } while (0)

#define CHECK_EQ(a, b)                                                                            \
    do {                                                                                          \
        const auto& vesk_a_ = (a);                                                                \
        const auto& vesk_b_ = (b);                                                                \
        if (!(vesk_a_ == vesk_b_))                                                                \
            ::vesk::wintest::fail(__FILE__, __LINE__,                                             \
                                  "CHECK_EQ(" #a ", " #b "): " + ::vesk::wintest::show(vesk_a_) + \
                                      " != " + ::vesk::wintest::show(vesk_b_));                   \
    } while (0)

#define REQUIRE(cond)                                                        \
    do {                                                                     \
        if (!(cond)) {                                                       \
            ::vesk::wintest::fail(__FILE__, __LINE__, "REQUIRE(" #cond ")"); \
            throw ::vesk::wintest::Abort{};                                  \
        }                                                                    \
    } while (0)
