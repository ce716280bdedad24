// Rules export and import on the settings page with the benchmarks' catalog of 300 applications and
// 7000 rules: the export from the catalog to an owner-only file, and the import from the file to the
// confirmation's summary (decoded, the product's own programs left out, compared with the current
// catalog), which is all that happens before the user confirms. Target: under 500 ms each.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "Application/Services/Policy/RulesImport.h"
#include "Features/Settings/ImportConfirmModel.h"
#include "PolicyCatalogBenchSupport.h"

namespace harrowmet {
namespace {

struct Folder {
    std::string path;
    Folder() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-bench-XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const OwnProgramTest isOwnProgram = [](const AppIdentity& identity) {
    return identity.bundleIdentifier() == "net.harrowmet.Harrowmet";
};

void BM_ExportRules(benchmark::State& state) {
    const PolicyCatalog catalog = bench::makeCatalog(300);
    Folder folder;
    const std::filesystem::path file = folder.path + "/Harrowmet Rules.json";
    for (auto _ : state) exportRules(catalog, bench::generatedAt, file);
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
}
BENCHMARK(BM_ExportRules)->Unit(benchmark::kMillisecond);

void BM_ImportRulesUntilConfirmation(benchmark::State& state) {
    const PolicyCatalog current = bench::makeCatalog(300);
    Folder folder;
    const std::filesystem::path file = folder.path + "/Harrowmet Rules.json";
    exportRules(bench::makeCatalog(280), bench::generatedAt, file);
    for (auto _ : state) {
        RulesImportCandidate candidate = readRulesImport(file, isOwnProgram);
        const ImportConfirmModel confirmation(std::move(candidate.catalog), current, candidate.ownProgramEntries);
        benchmark::DoNotOptimize(confirmation.summaryLines());
        benchmark::DoNotOptimize(confirmation.changeSummary());
    }
}
BENCHMARK(BM_ImportRulesUntilConfirmation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harrowmet
