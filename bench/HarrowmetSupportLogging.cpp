// Logging sits on the enforcers' hot paths: a disabled level must cost next to nothing, and the
// redaction and escaping of an enabled line must stay small next to the decision it reports.
#include <string>

#include <benchmark/benchmark.h>

#include "HarrowmetSupport/Logging/Log.h"

namespace {

using namespace harrowmet;

/// Keeps nothing; enabled from `minimum` on.
class NullSink final : public LogSink {
public:
    // As with syslog priorities, a smaller number is more severe, so the minimum level becomes the
    // largest number let through.
    explicit NullSink(LogLevel minimum) : maximumPriority_(journalPriority(minimum)) {}
    bool isEnabled(LogLevel level, LogCategory) const override { return journalPriority(level) <= maximumPriority_; }
    // Touching the data pointer keeps the compiler from discarding the finished message, although
    // nothing is stored.
    void write(LogLevel, LogCategory, std::string_view message) override { benchmark::DoNotOptimize(message.data()); }

private:
    int maximumPriority_;
};

const std::string path = "/home/someone/Documents/Projects/harrowmet/build/Packages/Storage/libStorage.a";
// In UTF-8 these characters take two bytes (é), three (the Japanese ones) and four (U+1F4C1), so
// cutting by bytes and cutting by characters give different places.
const std::string unicodePath = "/home/someone/R\u00e9sum\u00e9s/\u65e5\u672c\u8a9e/\U0001F4C1 Folder/Caf\u00e9.txt";

void BM_RedactedPath(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Redacted::path(path));
}
BENCHMARK(BM_RedactedPath);

void BM_RedactedSecretAscii(benchmark::State& state) {
    const std::string secret = "sk-proj-0123456789abcdefghijklmnopqrstuvwxyz";
    for (auto _ : state) benchmark::DoNotOptimize(Redacted::secret(secret, 4));
}
BENCHMARK(BM_RedactedSecretAscii);

void BM_RedactedAbbreviatedIdentifierUnicode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Redacted::abbreviatedIdentifier(unicodePath, 6));
}
BENCHMARK(BM_RedactedAbbreviatedIdentifierUnicode);

void BM_RedactedBoundedLongUnicode(benchmark::State& state) {
    // Each append adds 13 bytes in UTF-8, so the text ends at 20007 bytes after 1539 appends, far
    // over the bound of 400.
    std::string text;
    while (text.size() < 20000) text += "Caf\u00e9 \u65e5\u672c ";
    for (auto _ : state) benchmark::DoNotOptimize(Redacted::bounded(text, 400));
}
BENCHMARK(BM_RedactedBoundedLongUnicode);

void BM_EscapedLogText(benchmark::State& state) {
    // Holds both non-ASCII text and a line break, and is built outside the loop so that only the
    // escaping is timed.
    const std::string message = "Blocked open of " + unicodePath + " by /usr/bin/evil\nwith a line break";
    for (auto _ : state) benchmark::DoNotOptimize(escapedLogText(message));
}
BENCHMARK(BM_EscapedLogText);

void BM_LogDisabledLevel(benchmark::State& state) {
    // setSink is static, so the sink is not local to this function: it goes in before the loop and
    // is replaced by null after it.
    Log::setSink(std::make_shared<NullSink>(LogLevel::info));
    // debug lies below the sink's minimum of info. The argument is a bare literal, so the caller
    // builds no string.
    for (auto _ : state) Log::network().debug("flow decided");
    Log::setSink(nullptr);
}
BENCHMARK(BM_LogDisabledLevel);

void BM_LogEnabledLine(benchmark::State& state) {
    Log::setSink(std::make_shared<NullSink>(LogLevel::info));
    // The argument is evaluated before info() runs, so redaction and concatenation are part of the
    // measured time.
    for (auto _ : state) Log::network().info("Blocked flow of " + Redacted::path(path));
    Log::setSink(nullptr);
}
BENCHMARK(BM_LogEnabledLine);

}  // namespace
