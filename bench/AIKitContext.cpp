#include <benchmark/benchmark.h>

#include "AIKit/Context/AIContextSanitizer.h"
#include "AIKit/Context/AIPromptBuilder.h"

namespace harrowmet {
namespace {

AIContext fullContext() {
    AIContext context;
    context.scene = AIContext::Scene::suggestForNetworkAsk;
    AIContext::AppSummary app{"Editor", "org.example.editor", "TEAM", true, "standard", "ask", "own", "allow", "global",
                              "allow", "global", false, {}, {}, {}};
    for (int i = 0; i < 50; ++i) {
        app.allowedTargets.push_back("host" + std::to_string(i) + ".example.com:443");
        app.folderRules.push_back("/home/ann/Projects/p" + std::to_string(i) + "/src read, modify");
    }
    context.app = app;
    context.request = AIContext::Request{"api.example.com", 443, "outbound", {"/usr/bin/editor", "/usr/lib/helper"}};
    for (int i = 0; i < 20; ++i)
        context.recentActivity.push_back({"blocked /home/ann/.ssh/id_" + std::to_string(i) + " read by /usr/bin/editor"});
    context.globalSummary = {"Network: ask", "Files: standard"};
    context.userNote = "why does it want this?";
    return context;
}

void BM_SanitizeAndBuildPrompt(benchmark::State& state) {
    const AIContext context = fullContext();
    const AIContextSanitizer sanitizer(AIContextSanitizer::Level::cloud, "/home/ann");
    const AIPromptBuilder builder(AIPromptBuilder::ResponseLanguage::english, AIPromptBuilder::ResponseDepth::detailed);
    for (auto _ : state) benchmark::DoNotOptimize(builder.userPrompt(sanitizer.sanitize(context)));
}
BENCHMARK(BM_SanitizeAndBuildPrompt)->Unit(benchmark::kMillisecond);

// A megabyte of near-misses of the key patterns: prefixes, boundaries and assignments that almost match.
void BM_ScrubOneMegabyteOfNearMatches(benchmark::State& state) {
    std::string text;
    while (text.size() < 1'000'000)
        text += "sk-short AKIA123 ghp_x xoxb- bearer x token pwd a=b eyJx.y -----BEGIN RSA PRIVATE KEY----- ";
    for (auto _ : state) benchmark::DoNotOptimize(AIContextSanitizer::scrub(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubOneMegabyteOfNearMatches)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harrowmet
