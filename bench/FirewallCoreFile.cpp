// The file decision runs for every file operation the endpoint-security enforcer decides, inside the
// kernel's deadline: one pass over the rules and one over the restrictions. Path construction runs
// once per event and carries the folding cost.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FirewallCore/File/EffectiveFilePolicy.h"
#include "FirewallCore/File/FilePath.h"

namespace {

using namespace harrowmet;

void BM_FilePathAscii(benchmark::State& state) {
    const std::string text = "/Users/alice/Documents/Projects/harrowmet/notes/report-2026.txt";
    for (auto _ : state) benchmark::DoNotOptimize(FilePath(text));
}
BENCHMARK(BM_FilePathAscii);

void BM_FilePathUnnormalised(benchmark::State& state) {
    const std::string text = "//Users/alice/./Documents//Projects/../Projects/report.txt/";
    for (auto _ : state) benchmark::DoNotOptimize(FilePath(text));
}
BENCHMARK(BM_FilePathUnnormalised);

void BM_FilePathUnicode(benchmark::State& state) {
    const std::string text = "/Users/alice/Documents/Re\u0301sume\u0301s/\u00DCbersicht 2026.txt";
    for (auto _ : state) benchmark::DoNotOptimize(FilePath(text));
}
BENCHMARK(BM_FilePathUnicode);

// A policy shaped like a real one: rules spread over the home folder at several depths, subtree and
// exact, a few forced restrictions, and a deep path that only a late rule governs most specifically.
EffectiveFilePolicy makePolicy(std::size_t ruleCount, FilePathMatchingOptions options) {
    const char* folders[] = {"Documents", "Downloads", "Desktop", "Library", "Pictures", "Music", "Projects", ".ssh"};
    std::vector<Sourced<FileRule>> rules;
    rules.reserve(ruleCount);
    for (std::size_t i = 0; rules.size() + 1 < ruleCount; ++i) {
        std::string path = "/Users/alice/";
        path += folders[i % std::size(folders)];
        if (i % 3 != 0) path += "/Sub" + std::to_string(i);
        if (i % 5 == 0) path += "/Deeper/Still";
        rules.emplace_back(FileRule(Uuid::random(), FilePath(path), i % 4 != 0, FileAccessGrant::ask),
                           i % 2 ? PolicySource::app : PolicySource::global);
    }
    rules.emplace_back(FileRule(Uuid::random(), FilePath("/Users/alice/Documents/Projects"), true, FileAccessGrant::readWrite),
                       PolicySource::app);
    std::vector<ForcedFileRestriction> restrictions{
        ForcedFileRestriction(Uuid::random(), FilePath("/Users/alice/.ssh"), true, FileOperationSet::all),
        ForcedFileRestriction(Uuid::random(), FilePath("/Users/alice/Library/Keychains"), true, FileOperationSet::all),
        ForcedFileRestriction(Uuid::random(), FilePath("/Users/alice/Documents"), true, FileOperationSet::delete_),
    };
    return EffectiveFilePolicy(Sourced<FileAccessGrant>(FileAccessGrant::fullAccess, PolicySource::global),
                               std::move(rules), std::move(restrictions), options);
}

void fileDecision(benchmark::State& state, FilePathMatchingOptions options) {
    const EffectiveFilePolicy policy = makePolicy(static_cast<std::size_t>(state.range(0)), options);
    const FilePath path("/Users/alice/Documents/Projects/harrowmet/notes/report.txt");
    for (auto _ : state) {
        const FileAccessDecision decision = policy.access(path);
        benchmark::DoNotOptimize(decision.split(FileOperationSet::read | FileOperationSet::modify));
    }
    state.SetComplexityN(state.range(0));
}

void BM_FileDecision(benchmark::State& state) { fileDecision(state, FilePathMatchingOptions::default_); }
BENCHMARK(BM_FileDecision)->Arg(50)->Arg(200)->Arg(1000)->Complexity(benchmark::oN);

void BM_FileDecisionCaseSensitive(benchmark::State& state) { fileDecision(state, FilePathMatchingOptions::caseSensitive); }
BENCHMARK(BM_FileDecisionCaseSensitive)->Arg(50)->Arg(1000);

}  // namespace
