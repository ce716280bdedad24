// Text services sit under every path fold and identifier comparison: watch the ASCII fast path and
// the cost of the ICU path for short components.
#include <string>

#include <benchmark/benchmark.h>

#include "FirewallCore/Support/Text.h"
#include "FirewallCore/Support/Uuid.h"

namespace {

// Times lower-casing, NFC, search folding, canonical comparison and random UUID creation with
// Google Benchmark. Each function repeats one call over its state and hands the result to
// DoNotOptimize, so the compiler cannot drop the call as unused. The text cases draw on two fixed
// strings, one plain ASCII and one with accents, so their costs can be set side by side.
const std::string asciiComponent = "Documents";
// Each é is an e followed by the combining U+0301, while Ü is a single code point, so the string
// is not in NFC as it stands.
const std::string unicodeComponent = "Re\u0301sume\u0301 \u00DCbersicht";

void BM_LowercasedAscii(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(harrowmet::text::lowercased(asciiComponent));
}
BENCHMARK(BM_LowercasedAscii);

void BM_LowercasedUnicode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(harrowmet::text::lowercased(unicodeComponent));
}
BENCHMARK(BM_LowercasedUnicode);

void BM_NfcUnicodeAlreadyComposed(benchmark::State& state) {
    // Composed once outside the loop, so the timed calls get input that is already in NFC.
    const std::string composed = harrowmet::text::nfc(unicodeComponent);
    for (auto _ : state) benchmark::DoNotOptimize(harrowmet::text::nfc(composed));
}
BENCHMARK(BM_NfcUnicodeAlreadyComposed);

void BM_SearchFoldedUnicode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(harrowmet::text::searchFolded(unicodeComponent));
}
BENCHMARK(BM_SearchFoldedUnicode);

void BM_CanonicallyEqualAscii(benchmark::State& state) {
    // As long as asciiComponent and different only in the last byte, so neither the length nor an
    // early byte settles the comparison.
    const std::string other = "Documentz";
    for (auto _ : state) benchmark::DoNotOptimize(harrowmet::text::canonicallyEqual(asciiComponent, other));
}
BENCHMARK(BM_CanonicallyEqualAscii);

void BM_UuidRandom(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(harrowmet::Uuid::random());
}
BENCHMARK(BM_UuidRandom);

}  // namespace
