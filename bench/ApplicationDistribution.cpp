// A snapshot reaches both services through their distributors: the envelope written once, delivered
// over each service's Unix socket, and acknowledged by each. The services here are small stand-ins in
// this process that read the envelope as the real ones do and reply with its version.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "Application/Enforcement/XPCSnapshotDistributor.h"
#include "Application/Services/Policy/BroadcastSnapshotDistributor.h"
#include "Application/Services/Policy/InProcessSnapshotDistributor.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/XPC/XPCFrame.h"
#include "Platform/XPC/XPCListener.h"
#include "PolicyCatalogBenchSupport.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "SharedModels/IPC/XPCProtocols.h"

namespace {

using namespace harrowmet;
using namespace harrowmet::bench;

class AcceptAll final : public XPCPeerVerifying {
public:
    XPCPeerOutcome verify(const XPCPeerCredentials&) override { return XPCPeerOutcome::accept(); }
};

// Turns a ready value into a task. The data is taken by value, so it lives in the coroutine frame
// after the handler that called this has returned.
Task<std::optional<std::string>> reply(std::optional<std::string> data) { co_return data; }

/// A service: reads each envelope and acknowledges its version.
class Service {
public:
    Service(const std::string& folder, const std::string& name) : queue_(name) {
        auto made = XPCListener::listen(folder, name, queue_, [this](XPCIncomingConnection incoming) {
            XPCInterface exported;
            // Decodes the whole envelope just to read its version, so a service's decoding is part
            // of the round trip being timed.
            exported.onCall(std::string(ExtensionXPCProtocol::Method::deliverSnapshot.name), [](std::string payload) {
                const std::uint64_t version = SnapshotEnvelope::decode(payload).version();
                return reply(xpc::encodeSnapshotVersion(version));
            });
            // The application is a verified peer here: it may send frames up to the envelope's size.
            connections_.push_back(incoming.accept(queue_, std::move(exported), {}, XPCFrame::maximumLength));
        });
        // The error alternative is checked first: std::get for the listener would otherwise throw
        // bad_variant_access and lose the description.
        if (auto* error = std::get_if<XPCError>(&made)) throw std::runtime_error(error->description);
        listener_ = std::get<std::unique_ptr<XPCListener>>(std::move(made));
    }

private:
    // Declared first so that it exists before the constructor passes it to listen, and is
    // destroyed after the connections and the listener that were given it.
    SerialQueue queue_;
    std::unique_ptr<XPCListener> listener_;
    // Holds what accept returned for as long as the service lives; entries are added and not
    // removed.
    std::vector<std::shared_ptr<XPCConnection>> connections_;
};

Task<EnforcementSettings> settings() { co_return EnforcementSettings(15, NetworkVerdict::block, true, {}, true); }

// Sets the flag only after the task has completed. If the task throws, the assignment is skipped
// and the waiter runs into its timeout.
Task<void> markDone(Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

void BM_PublishToBothServices(benchmark::State& state) {
    // Not const, since mkdtemp replaces the six X characters in place with the name of the folder
    // it made.
    std::string folder = (std::filesystem::temp_directory_path() / "harrowmet-bench-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        // This inner scope closes before the folder is removed, so the listeners and distributors
        // are gone by then. Within it, the clock, loop and queues come before the objects that are
        // given them, and so are destroyed after them.
        SystemClock clock;
        RunLoopExecutor main;
        SerialQueue filterQueue("filter-dist"), endpointQueue("endpoint-dist"), inProcessQueue("in-process");
        Service filterService(folder, "group.com.qemtor.harrowmet.network");
        Service endpointService(folder, "group.com.qemtor.harrowmet.endpointsecurity");
        auto receiver = std::make_shared<AppXPCReceiver>(main);
        auto cache = std::make_shared<EnvelopeEncodingCache>();
        auto verifier = std::make_shared<AcceptAll>();
        auto filter = XPCSnapshotDistributor::make({"group.com.qemtor.harrowmet.network"}, receiver, settings, verifier,
                                                   {filterQueue, clock, folder, cache});
        auto endpoint = XPCSnapshotDistributor::make({"group.com.qemtor.harrowmet.endpointsecurity"}, receiver,
                                                     settings, verifier, {endpointQueue, clock, folder, cache});
        BroadcastSnapshotDistributor broadcast(
            {std::make_shared<InProcessSnapshotDistributor>(inProcessQueue), filter, endpoint});
        const PolicyCatalog catalog = makeCatalog(300);
        const PolicyCompiler compiler(EffectivePolicyResolver(FilePathMatchingOptions::default_));

        // Incremented before each compile: the untimed first publication carries 1 and the first
        // iteration 2, so no version is sent twice.
        std::uint64_t version = 0;
        // The first publication also connects to each service and checks it: timed apart.
        {
            PolicySnapshot snapshot = compiler.compile(catalog, ++version, generatedAt);
            bool done = false;
            const auto start = std::chrono::steady_clock::now();
            spawn(main, markDone(broadcast.publish(std::move(snapshot)), &done));
            // A skipped benchmark runs no iterations: the folder is still removed below.
            if (!main.runUntil([&] { return done; }, std::chrono::seconds(30)))
                state.SkipWithError("the first publication did not end");
            state.counters["first_publish_ms"] =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        for (auto _ : state) {
            // Compiling 300 applications is left out of the time, which covers the publication
            // alone.
            state.PauseTiming();
            PolicySnapshot snapshot = compiler.compile(catalog, ++version, generatedAt);
            state.ResumeTiming();
            bool done = false;
            spawn(main, markDone(broadcast.publish(std::move(snapshot)), &done));
            if (!main.runUntil([&] { return done; }, std::chrono::seconds(30))) {
                state.SkipWithError("publication did not end");
                break;
            }
        }
        // The version equals the number of publications, the first included. After 9 iterations it
        // is 10: 10 encodings give 1.0, one envelope shared by both services, while 20 would give
        // 2.0.
        state.counters["encodings_per_publish"] =
            version ? static_cast<double>(cache->encodings()) / static_cast<double>(version) : 0;
        state.counters["acknowledged"] = filter->hasEverAcknowledged() && endpoint->hasEverAcknowledged() ? 1 : 0;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
// Wall-clock time is used because much of the work happens on other queues while this thread
// waits, which its own CPU time would not show.
BENCHMARK(BM_PublishToBothServices)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The parts of one publication, for comparison with the whole.
void BM_EnvelopeEncodeAndDecode(benchmark::State& state) {
    const PolicyCompiler compiler(EffectivePolicyResolver(FilePathMatchingOptions::default_));
    const SnapshotEnvelope envelope(compiler.compile(makeCatalog(300), 1, generatedAt),
                                    EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
    const bool decode = state.range(0) == 1;
    // Encoded once before the loop: the input for decoding, and the size reported with either
    // argument.
    const std::string bytes = envelope.encoded();
    for (auto _ : state) {
        if (decode) benchmark::DoNotOptimize(SnapshotEnvelope::decode(bytes));
        else benchmark::DoNotOptimize(envelope.encoded());
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
// Argument 0 times encoding, 1 decoding.
BENCHMARK(BM_EnvelopeEncodeAndDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
