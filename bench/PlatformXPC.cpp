#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCFrame.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using Stopwatch = std::chrono::steady_clock;

/// Context switches of every thread of the process so far (each wake-up of a sleeping thread is one).
long contextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

/// The middle of `samples` (sorted in place).
double median(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

/// Median of the per-iteration latencies, in microseconds, as a counter beside the mean, and the context
/// switches per iteration (counted from construction, so construct it right before the timed loop).
class Latencies {
public:
    void add(Stopwatch::duration elapsed) { samples_.push_back(std::chrono::duration<double, std::micro>(elapsed).count()); }
    void report(benchmark::State& state) {
        if (samples_.empty()) return;
        state.counters["switches_per_call"] = double(contextSwitches() - switchesAtStart_) / double(samples_.size());
        state.counters["median_us"] = median(samples_);
        state.counters["p99_us"] = samples_[samples_.size() * 99 / 100];
    }

private:
    std::vector<double> samples_;
    long switchesAtStart_ = contextSwitches();
};

/// What a "small call" carries in practice: the version probe and its answer.
constexpr std::string_view smallRequest = "";
constexpr std::string_view smallReply = "12";

// Baseline: the same bytes as one small call and its reply, over a bare socket pair, with a thread that
// echoes with blocking reads and writes. The transport cannot beat this; the ratio says what it costs.
class PlainEcho {
public:
    PlainEcho() {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
        echo_ = std::thread([this] {
            std::string buffer(request_.size(), '\0');
            for (;;) {
                std::size_t got = 0;
                while (got < buffer.size()) {
                    const ssize_t n = ::read(fds_[1], buffer.data() + got, buffer.size() - got);
                    if (n <= 0) return;
                    got += std::size_t(n);
                }
                if (::write(fds_[1], reply_.data(), reply_.size()) != ssize_t(reply_.size())) return;
            }
        });
    }
    ~PlainEcho() {
        ::close(fds_[0]);
        echo_.join();
        ::close(fds_[1]);
    }

    /// One request and its whole reply; false when the echo has gone.
    bool roundTrip() {
        if (::write(fds_[0], request_.data(), request_.size()) != ssize_t(request_.size())) return false;
        std::size_t got = 0;
        while (got < answer_.size()) {
            const ssize_t n = ::read(fds_[0], answer_.data() + got, answer_.size() - got);
            if (n <= 0) return false;
            got += std::size_t(n);
        }
        return true;
    }

private:
    const std::string request_ = *XPCFrame::encode(XPCFrameType::call, 1, "currentSnapshotVersionWithReply:", smallRequest);
    const std::string reply_ = *XPCFrame::encode(XPCFrameType::reply, 1, "", smallReply);
    std::string answer_ = std::string(reply_.size(), '\0');
    int fds_[2] = {-1, -1};
    std::thread echo_;
};

void PlainSocketRoundTrip(benchmark::State& state) {
    PlainEcho echo;
    Latencies latencies;
    for (auto _ : state) {
        const auto begin = Stopwatch::now();
        if (!echo.roundTrip()) break;
        latencies.add(Stopwatch::now() - begin);
    }
    latencies.report(state);
}
BENCHMARK(PlainSocketRoundTrip)->UseRealTime();

// Second baseline: the two executor hand-offs any transport that answers on the callers' executors pays
// (caller -> service executor -> caller), without sockets.
void ExecutorHandOffRoundTrip(benchmark::State& state) {
    SerialQueue serviceQueue("bench-service");
    RunLoopExecutor loop;
    Latencies latencies;
    for (auto _ : state) {
        bool done = false;
        const auto begin = Stopwatch::now();
        serviceQueue.post([&loop, &done] { loop.post([&done] { done = true; }); });
        loop.runUntil([&done] { return done; }, 5s);
        latencies.add(Stopwatch::now() - begin);
    }
    latencies.report(state);
}
BENCHMARK(ExecutorHandOffRoundTrip)->UseRealTime();

// Third baseline: four hand-offs between sleeping threads, without sockets. A transport whose every
// incoming frame goes through an I/O thread of its own before its executor (request to the I/O thread, to
// the service, reply to the I/O thread, to the caller: the transport's way for an executor that cannot
// wait for a socket itself) pays at least this.
void ExecutorFourHandOffRoundTrip(benchmark::State& state) {
    SerialQueue first("bench-first");
    SerialQueue second("bench-second");
    SerialQueue third("bench-third");
    RunLoopExecutor loop;
    Latencies latencies;
    for (auto _ : state) {
        bool done = false;
        const auto begin = Stopwatch::now();
        first.post([&] { second.post([&] { third.post([&loop, &done] { loop.post([&done] { done = true; }); }); }); });
        loop.runUntil([&done] { return done; }, 5s);
        latencies.add(Stopwatch::now() - begin);
    }
    latencies.report(state);
}
BENCHMARK(ExecutorFourHandOffRoundTrip)->UseRealTime();

Task<std::optional<std::string>> answerSmall(std::string) { co_return std::string(smallReply); }

Task<std::optional<std::string>> answerSize(std::string payload) { co_return std::to_string(payload.size()); }

/// A snapshot-sized call: the payload copied into its frame (a string of the caller's), or sent from
/// the caller's shared buffer.
Task<void> callLarge(const XPCConnection& connection, Clock& clock, std::shared_ptr<const std::string> payload,
                     bool shared, bool* done) {
    // Named tasks: g++ 12 mishandles temporaries of co_await in a conditional expression.
    Task<XPCCallResult> call = shared ? connection.call("deliverSnapshot:reply:", payload, clock, 5s)
                                      : connection.call("deliverSnapshot:reply:", std::string(*payload), clock, 5s);
    XPCCallResult result = co_await std::move(call);
    benchmark::DoNotOptimize(result);
    *done = true;
}

Task<void> callOnce(const XPCConnection& connection, Clock& clock, bool* done) {
    XPCCallResult result = co_await connection.call("currentSnapshotVersionWithReply:", std::string(smallRequest), clock, 5s);
    benchmark::DoNotOptimize(result);
    *done = true;
}

/// Both ends of the transport over a socket pair: the caller's task on its run loop, the service's
/// executor on a thread of its own, as the application and a service have them.
class TransportEcho {
public:
    TransportEcho() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        XPCInterface exported;
        exported.onCall("currentSnapshotVersionWithReply:", answerSmall);
        exported.onCall("deliverSnapshot:reply:", answerSize);
        service_ = XPCConnection::adopt(fds[1], serviceQueue_, std::move(exported));
        app_ = XPCConnection::adopt(fds[0], loop_, XPCInterface());
    }
    ~TransportEcho() {
        app_.reset();
        service_.reset();
    }

    /// One small call and its reply; false when it did not come back in time.
    bool roundTrip() {
        bool done = false;
        spawn(loop_, callOnce(*app_, clock_, &done));
        return loop_.runUntil([&done] { return done; }, 5s);
    }

    /// One snapshot-sized call and its reply.
    bool largeRoundTrip(const std::shared_ptr<const std::string>& payload, bool shared) {
        bool done = false;
        spawn(loop_, callLarge(*app_, clock_, payload, shared, &done));
        return loop_.runUntil([&done] { return done; }, 5s);
    }

private:
    SystemClock clock_;
    SerialQueue serviceQueue_{"bench-service"};
    RunLoopExecutor loop_;
    std::shared_ptr<XPCConnection> service_;
    std::shared_ptr<XPCConnection> app_;
};

// A small call through the whole transport.
void XPCSmallCallRoundTrip(benchmark::State& state) {
    TransportEcho echo;
    Latencies latencies;
    for (auto _ : state) {
        const auto begin = Stopwatch::now();
        if (!echo.roundTrip()) break;
        latencies.add(Stopwatch::now() - begin);
    }
    latencies.report(state);
}
BENCHMARK(XPCSmallCallRoundTrip)->UseRealTime();

// The transport against the bare socket in alternating rounds of the same run, so that the machine's
// changing speed falls on both alike: the medians of each and their ratio (the goal is at most 2).
void XPCSmallCallVersusPlainSocket(benchmark::State& state) {
    constexpr int rounds = 20;
    constexpr int callsPerRound = 500;
    PlainEcho plain;
    TransportEcho transport;
    std::vector<double> plainMicros;
    std::vector<double> transportMicros;
    const auto measure = [](auto& echo, std::vector<double>& into) {
        for (int call = 0; call < callsPerRound; ++call) {
            const auto begin = Stopwatch::now();
            if (!echo.roundTrip()) return false;
            into.push_back(std::chrono::duration<double, std::micro>(Stopwatch::now() - begin).count());
        }
        return true;
    };
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            if (!measure(plain, plainMicros) || !measure(transport, transportMicros)) {
                state.SkipWithError("a round trip failed");
                return;
            }
        }
    }
    const double plainMedian = median(plainMicros);
    const double transportMedian = median(transportMicros);
    state.counters["plain_median_us"] = plainMedian;
    state.counters["transport_median_us"] = transportMedian;
    state.counters["ratio"] = transportMedian / plainMedian;
}
BENCHMARK(XPCSmallCallVersusPlainSocket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A call carrying a snapshot envelope of 300 applications (about 5 MB), as the application's
// distributors send it: arg 0 copies the payload into the call's frame, arg 1 sends it from the shared
// buffer the distributors of both services hold. Processor time of both ends per call besides the time.
void XPCSnapshotSizedCall(benchmark::State& state) {
    const bool shared = state.range(0) == 1;
    const auto payload = std::make_shared<const std::string>(5 * 1024 * 1024, 'x');
    TransportEcho transport;
    Latencies latencies;
    const std::clock_t cpuBefore = std::clock();
    for (auto _ : state) {
        const auto begin = Stopwatch::now();
        if (!transport.largeRoundTrip(payload, shared)) {
            state.SkipWithError("a call did not come back");
            return;
        }
        latencies.add(Stopwatch::now() - begin);
    }
    latencies.report(state);
    state.counters["cpu_ms_per_call"] =
        1000.0 * double(std::clock() - cpuBefore) / CLOCKS_PER_SEC / double(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(XPCSnapshotSizedCall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// About the size of a full activity batch: 2000 events of some 400 bytes of JSON each.
std::string batchOf2000Events() {
    std::string out = "{\"events\":[";
    for (int i = 0; i < 2000; ++i) {
        if (i) out += ',';
        out += R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","timestamp":787654321.25,"kind":{"network":{}},)"
               R"("decision":{"allowed":{}},"bundleIdentifier":"org.mozilla.firefox","executablePath":"/usr/lib/)"
               R"(firefox-esr/firefox-esr","processIdentifier":)" +
               std::to_string(10000 + i) +
               R"(,"remoteHost":"detectportal.firefox.com","remoteAddress":"34.107.221.82","remotePort":443,)"
               R"("protocol":"tcp","ruleIdentifier":"A1B2C3D4-0000-4000-8000-000000000001","count":1})";
    }
    return out + "]}";
}

void XPCFrameEncodeDecode2000EventBatch(benchmark::State& state) {
    const std::string payload = batchOf2000Events();
    XPCFrameDecoder decoder;
    XPCFrame frame;
    for (auto _ : state) {
        std::string wire = *XPCFrame::encode(XPCFrameType::message, 0, "deliverActivityEvents:", payload);
        decoder.append(wire.data(), wire.size());
        if (decoder.next(frame) != XPCFrameDecoder::Status::frame) state.SkipWithError("not decoded");
        benchmark::DoNotOptimize(frame.payload.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(payload.size()));
    state.counters["payload_bytes"] = double(payload.size());
}
BENCHMARK(XPCFrameEncodeDecode2000EventBatch)->UseRealTime();

Task<void> sendBatch(const XPCConnection& connection, Clock& clock, std::string payload, bool* done) {
    XPCCallResult result = co_await connection.call("deliverActivityEvents:", std::move(payload), clock, 30s);
    benchmark::DoNotOptimize(result);
    *done = true;
}

// A 2000-event batch sent over a real socket, received whole and handed to the service's handler.
void XPCSend2000EventBatch(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    SystemClock clock;
    SerialQueue serviceQueue("bench-service");
    RunLoopExecutor loop;
    XPCInterface exported;
    exported.onCall("deliverActivityEvents:", answerSize);
    auto service = XPCConnection::adopt(fds[1], serviceQueue, std::move(exported));
    auto app = XPCConnection::adopt(fds[0], loop, XPCInterface());
    const std::string payload = batchOf2000Events();
    Latencies latencies;
    for (auto _ : state) {
        bool done = false;
        const auto begin = Stopwatch::now();
        spawn(loop, sendBatch(*app, clock, payload, &done));
        loop.runUntil([&done] { return done; }, 30s);
        latencies.add(Stopwatch::now() - begin);
    }
    latencies.report(state);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(payload.size()));
    app.reset();
    service.reset();
}
BENCHMARK(XPCSend2000EventBatch)->UseRealTime();

// The liveness probe while the service is busy taking in activity batches on another connection: the
// probe's latency is what tells a healthy but loaded service from a missing one (the probe gives up at 2 s).
void XPCProbeWhileServiceIsBusy(benchmark::State& state) {
    SystemClock clock;
    SerialQueue serviceQueue("bench-service");
    RunLoopExecutor loop;
    std::atomic<long> batchesHandled{0};
    XPCInterface exported;
    exported.onCall("currentSnapshotVersionWithReply:", answerSmall);
    exported.onMessage("deliverActivityEvents:", [&batchesHandled](std::string payload) {
        benchmark::DoNotOptimize(payload.data());
        batchesHandled.fetch_add(1, std::memory_order_relaxed);
    });
    int probeFds[2];
    int floodFds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probeFds);
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, floodFds);
    auto probeService = XPCConnection::adopt(probeFds[1], serviceQueue, exported);
    auto floodService = XPCConnection::adopt(floodFds[1], serviceQueue, exported);
    auto prober = XPCConnection::adopt(probeFds[0], loop, XPCInterface());
    auto flooder = XPCConnection::adopt(floodFds[0], loop, XPCInterface());

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string payload = batchOf2000Events();
        long sent = 0;
        while (!stop.load()) {
            // At most four batches in flight, so the queue stays bounded however slow the service is.
            if (sent - batchesHandled.load(std::memory_order_relaxed) >= 4) {
                std::this_thread::yield();
                continue;
            }
            if (!flooder->send("deliverActivityEvents:", payload)) break;
            ++sent;
        }
    });
    Latencies latencies;
    for (auto _ : state) {
        bool done = false;
        const auto begin = Stopwatch::now();
        spawn(loop, callOnce(*prober, clock, &done));
        loop.runUntil([&done] { return done; }, 5s);
        latencies.add(Stopwatch::now() - begin);
    }
    stop = true;
    flood.join();
    latencies.report(state);
    state.counters["batches_meanwhile"] = double(batchesHandled.load());
}
BENCHMARK(XPCProbeWhileServiceIsBusy)->UseRealTime();

}  // namespace
}  // namespace harrowmet
