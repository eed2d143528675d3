// The operating-system random source on Linux: getrandom(2).
#include "vesk/core/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "vesk/core/fatal.hpp"

namespace vesk::core {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // One request covers the whole buffer; the kernel only splits requests
        // above 256 bytes, and a signal can only interrupt those.
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fatal("operating system random source unavailable");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace vesk::core
