// Runs the start-up identity rule against the system key store and prints
// the fingerprint of the resulting public key, so that scripts can tell
// whether two runs used the same key. On Linux the rule is the desktop's
// (key ring, else the key file of the data folder); `--wait-ms N` shortens
// the wait for a key ring that is not there.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "logic/identity.hpp"
#include "vesk/core/crypto.hpp"
#include "vesk/core/encoding.hpp"

int main(int argc, char** argv) {
    std::chrono::milliseconds wait = vesk::desktop::KEY_RING_WAIT;
    if (argc == 3 && std::string(argv[1]) == "--wait-ms") {
        wait = std::chrono::milliseconds(std::atoll(argv[2]));
    }
    const vesk::core::Identity identity = vesk::desktop::linux_identity(wait);
    std::cout << vesk::core::fingerprint(vesk::core::public_key_of(identity)) << "\n";
    return 0;
}
