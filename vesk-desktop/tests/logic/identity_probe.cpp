// Runs the start-up identity rule against the system key store and prints
// the fingerprint of the resulting public key, so that scripts can tell
// whether two runs used the same key.
#include <iostream>

#include "logic/identity.hpp"
#include "vesk/core/crypto.hpp"
#include "vesk/core/encoding.hpp"

int main() {
    auto store = vesk::desktop::platform::system_key_store();
    const vesk::core::Identity identity = vesk::desktop::identity_or_ephemeral(*store);
    std::cout << vesk::core::fingerprint(vesk::core::public_key_of(identity)) << "\n";
    return 0;
}
