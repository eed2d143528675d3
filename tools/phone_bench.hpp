#pragma once

// `vesk-phone bench`: load generation over loopback for the server benchmarks.

namespace vesk::phone {
int run_bench(int argc, char** argv);
}
