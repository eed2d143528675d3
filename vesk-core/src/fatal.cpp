/*
 * Writes the message to stderr and aborts, so nothing after a call runs.
 */
#include "vesk/core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vesk::core {

void fatal(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace vesk::core
