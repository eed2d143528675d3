// The protocol core's hot paths: sealing and opening frames, key derivation,
// and reading and writing the envelope of a maximal clip.
#include <benchmark/benchmark.h>

#include "vesk/core/crypto.hpp"
#include "vesk/core/messages.hpp"
#include "vesk/core/random.hpp"
#include "vesk/core/sync_rule.hpp"

namespace {

using namespace vesk::core;

// Both ends of each benchmark are built from this one key, so a receiver can open what a sender
// sealed.
constexpr SymmetricKey KEY = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Byte i is i * 131 + 7 cut to 8 bits: 7, 138, then 269 wraps to 13. As 131 is odd, each run of
// 256 bytes holds every value once, and every run gets the same data.
std::vector<std::uint8_t> payload(std::size_t size) {
    std::vector<std::uint8_t> p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return p;
}

// Ordinary prose: letters and spaces, an accented letter now and then, and a
// line break every 80 bytes (which the writer has to escape).
std::string clip_text(std::size_t size) {
    const std::string line =
        "Le clavier du bureau garde le texte copi\xc3\xa9 et l'envoie au t\xc3\xa9l\xc3\xa9phone "
        "sans attendre, ";
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        // The first 79 bytes end at "atte" of "attendre", so the cut never splits an accented
        // letter.
        text += line.substr(0, 79);
        text += '\n';
    }
    // Whole lines overshoot: for 100 bytes the loop builds 160, and this cuts them back, possibly
    // inside a letter.
    text.resize(size);
    // Do not end in the middle of a UTF-8 sequence.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.back() = 'x';
    // The loop above has overwritten trailing continuation bytes, which leaves their lead byte
    // last. Overwriting rather than removing keeps the text at exactly the size asked for.
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.back() = 'x';
    return text;
}

void BM_Seal(benchmark::State& state) {
    const auto plaintext = payload(static_cast<std::size_t>(state.range(0)));
    CipherState sender(KEY);
    for (auto _ : state) {
        auto frame = sender.seal(plaintext);
        benchmark::DoNotOptimize(frame.data());
    }
    // Counts plaintext bytes only, without what sealing adds to a frame.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(64)->Arg(1 << 20);

void BM_Open(benchmark::State& state) {
    CipherState sender(KEY);
    // Sealed once, outside the timed loop, as the sender's first frame.
    const auto frame = sender.seal(payload(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        CipherState receiver(KEY);  // a fresh state expects counter 0 again
        auto plaintext = receiver.open(frame);
        if (!plaintext) state.SkipWithError("frame did not open");
        benchmark::DoNotOptimize(plaintext->data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(64)->Arg(1 << 20);

// One frame out and back: twice the payload goes through the AEAD.
void BM_SealOpen(benchmark::State& state) {
    // Both states live through all iterations and their counters advance in step, so each frame
    // must be opened once, in the order sealed.
    const auto plaintext = payload(static_cast<std::size_t>(state.range(0)));
    CipherState sender(KEY);
    CipherState receiver(KEY);
    for (auto _ : state) {
        auto opened = receiver.open(sender.seal(plaintext));
        if (!opened) state.SkipWithError("frame did not open");
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(2 * state.iterations() * state.range(0));
}
BENCHMARK(BM_SealOpen)->Arg(1 << 20);

void BM_DeriveKeys(benchmark::State& state) {
    // All inputs are drawn before the loop, so neither random numbers nor the peer's public key
    // are timed.
    const SecretKey own = random_array<32>();
    const PublicKey peer = public_key_of(random_array<32>());
    const HandshakeNonce phone_nonce = random_array<16>();
    const HandshakeNonce desktop_nonce = random_array<16>();
    for (auto _ : state) {
        auto keys = derive_keys(own, peer, phone_nonce, desktop_nonce);
        benchmark::DoNotOptimize(keys);
    }
}
BENCHMARK(BM_DeriveKeys);

void BM_FromEnvelope(benchmark::State& state) {
    const std::string json = to_envelope_json(new_clip(clip_text(MAX_SYNC_BYTES)));
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    for (auto _ : state) {
        auto message = from_envelope(bytes);
        if (!message) state.SkipWithError("envelope did not read");
        benchmark::DoNotOptimize(message);
    }
    // The JSON is longer than the clip, as line breaks are escaped, so the rate is per byte of
    // JSON read.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_FromEnvelope);

void BM_ToEnvelopeJson(benchmark::State& state) {
    const Message clip = new_clip(clip_text(MAX_SYNC_BYTES));
    // Sums the JSON really written, so the rate compares with the reading benchmark.
    std::int64_t bytes = 0;
    for (auto _ : state) {
        auto json = to_envelope_json(clip);
        bytes += static_cast<std::int64_t>(json.size());
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ToEnvelopeJson);

}  // namespace

// Defines main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
