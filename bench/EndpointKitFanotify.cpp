// What the fanotify event source costs the machine's opens: in one run, in alternating rounds, decided
// events per second of a bare fanotify responder that allows everything and of the whole service path (source, enforcer with a
// 1000-application snapshot, verdict), with openers looping on a marked private folder; and the latency
// one open sees without any mark, with the bare responder and with the service; and the same for
// launches of a program copied into the marked folder; and the opens again while programs are launched
// elsewhere without pause. Needs root.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "FanotifyBenchSupport.h"

#include "EndpointKit/Enforcer/EndpointEnforcer.h"
#include "EndpointKit/Source/RealEndpointEventSource.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace {

using namespace harrowmet;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Measures opens and launches in a private folder in three states: without a mark, under a bare
// responder that allows everything, and under the full service. openLoop and launchLoop each
// return a rate and a median latency, and the round functions gather these into medians and
// ratios. Bare responder and service live in separate blocks, so they are never alive together. A
// ServicePath has to be built, checked for an error and seen streaming before it is measured; its
// enforcer runs on a loop thread of its own while the openers or launches run elsewhere.
Sourced<FileRule> fileRule(const std::string& path, FileAccessGrant grant) {
    return Sourced(FileRule(Uuid::random(), FilePath(path), true, grant), PolicySource::app);
}

// The global parts are the same for each call, so policies differ only in identity and file rules.
// Paths without a rule get full access.
EffectivePolicy policyFor(std::optional<AppIdentity> app, std::vector<Sourced<FileRule>> rules) {
    return EffectivePolicy(std::move(app),
                           EffectiveNetworkPolicy(Sourced(NetworkMode::allowByDefault, PolicySource::global), false, {}, {}),
                           EffectiveFilePolicy(Sourced(FileAccessGrant::fullAccess, PolicySource::global), std::move(rules), {},
                                               FilePathMatchingOptions::default_),
                           Sourced(ChildProcessPolicy::followParent, PolicySource::global));
}

SnapshotEnvelope thousandApps() {
    PolicySnapshot::AppPolicies apps;
    // Three rules for each application, 3000 in all. They name home and /etc paths, so with a
    // temporary folder outside these the measured file falls to the default grant.
    for (int i = 0; i < 1000; ++i) {
        const AppIdentity id("com.example.app" + std::to_string(i));
        apps.insert_or_assign(id, policyFor(id, {fileRule("/home/user/.config/app" + std::to_string(i), FileAccessGrant::fullAccess),
                                                 fileRule("/home/user/.ssh", FileAccessGrant::noAccess),
                                                 fileRule("/etc", FileAccessGrant::readOnly)}));
    }
    PolicySnapshot snapshot(1, Date::fromSecondsSince1970(1'700'000'000), policyFor(std::nullopt, {}), std::move(apps));
    return SnapshotEnvelope(std::move(snapshot), EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
}

struct Folder {
    fs::path path;
    Folder() {
        // mkdtemp replaces the X characters in the string itself, so the path can be taken from it
        // only after the call.
        std::string pattern = (fs::temp_directory_path() / "harrowmet-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
        // The stream is a temporary that closes at the end of the statement, so the content is
        // written before anyone opens the file.
        std::ofstream(path / "data") << "data";
    }
    ~Folder() {
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// One measured loop's result; an event is one open or one launch, depending on the loop that
// filled it.
struct Run {
    double eventsPerSecond = 0;
    double medianMicroseconds = 0;
};

// `threads` openers, each opening and closing the file `count` times.
Run openLoop(const fs::path& file, int threads, int count) {
    // One list per thread, created before the threads start. Each thread writes only to its own,
    // so no lock disturbs the timing, and the outer vector never grows while references into it
    // are in use.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> openers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest may be
        // captured by reference, as the threads are joined before this function returns.
        openers.emplace_back([&, t] {
            auto& mine = latencies[static_cast<std::size_t>(t)];
            // Reserved ahead so that no reallocation falls between two opens.
            mine.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                const auto before = std::chrono::steady_clock::now();
                // Under a permission mark the open blocks until the responder has answered, so the
                // sample contains the whole decision. It also contains the close of an opened
                // file.
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
            }
        });
    }
    for (auto& opener : openers) opener.join();
    // Wall time over all threads, from before the first was started until the last was joined.
    // With 4 threads of 3000 opens and half a second, the rate is 24,000 per second.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto& part : latencies) all.insert(all.end(), part.begin(), part.end());
    // Puts only the middle element in its place, which is cheaper than a full sort. Of 12,000
    // values it is element 6000, the upper of the two middle ones. The list must not be empty.
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
    return {static_cast<double>(all.size()) / seconds, all[all.size() / 2]};
}

// The service's path: the source hands events to the enforcer on its own loop, which answers them.
class ServicePath {
public:
    // If the source cannot be made, the constructor returns with only the error text set: no
    // source, enforcer or thread. Callers must look at error() first, because the other queries go
    // through the source or the enforcer.
    explicit ServicePath(const fs::path& folder, const SnapshotEnvelope& envelope) {
        RealEndpointEventSource::Options options;
        options.folders = {folder.string()};
        options.servicePid = 1;  // this process's opens are decided like anyone's
        auto made = RealEndpointEventSource::make(options);
        if (auto* error = std::get_if<EndpointSetupError>(&made)) {
            error_ = error->description();
            return;
        }
        source_ = std::move(std::get<0>(made));
        enforcer_ = std::make_unique<EndpointEnforcer>(*source_, executor_, clock_, nullptr, nullptr,
                                                       [this](const EndpointActivityRecord&) { ++reported_; });
        // Done before the loop thread exists, so the first policy needs no synchronisation with
        // it.
        enforcer_->update(envelope);
        loop_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "enforcer");
            executor_.run();
        });
        // Posted, not called here, so the enforcer's run begins on the loop thread like the rest
        // of its work.
        executor_.post([this] { spawn(executor_, enforcer_->run()); });
    }
    ~ServicePath() {
        // After a failed setup no thread was started, and there is nothing to stop.
        if (loop_.joinable()) {
            // The enforcer is destroyed on the thread that runs it, so none of its jobs can be
            // running at that moment. The stop comes last in the same job, which lets the loop end
            // and the join return.
            executor_.post([this] {
                enforcer_.reset();
                executor_.stop();
            });
            loop_.join();
        }
        // The enforcer holds a reference to the source, so the source is released only after the
        // enforcer is gone and the thread has ended.
        source_.reset();
    }
    const std::string& error() const { return error_; }
    // Opens until one reached the enforcer: before the stream starts the source allows at once.
    bool waitUntilStreaming(const fs::path& file) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        // Each open gives the source something to emit, with a pause of 1 ms between tries. After
        // 5 seconds the wait gives up.
        while (source_->health().emitted == 0 && std::chrono::steady_clock::now() < until) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(1ms);
        }
        // Read again, because the loop can also end through the time limit.
        return source_->health().emitted > 0;
    }
    // Taken from the source's count of emitted events, which grows from the start of the stream.
    // Callers subtract an earlier reading to get one loop's share.
    std::uint64_t decided() const { return source_->health().emitted; }
    std::uint64_t reported() const { return reported_.load(); }
    // An enforcer without a fast decider gives 0, so the callers need no case of their own for it.
    std::uint64_t decidedOnArrival() const {
        return enforcer_->fastDecider() ? enforcer_->fastDecider()->decidedCount() : 0;
    }

private:
    RunLoopExecutor executor_;
    SystemClock clock_;
    std::unique_ptr<RealEndpointEventSource> source_;
    std::unique_ptr<EndpointEnforcer> enforcer_;
    // Atomic because the enforcer's callback raises it while another thread may read it.
    std::atomic<std::uint64_t> reported_{0};
    std::thread loop_;
    std::string error_;
};

// Takes a copy, as the selection reorders the values. With five rounds the element at index 2 is
// the true median: 3, 1, 2, 5, 4 gives 3. The list must hold at least one value.
double medianOf(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Rounds of each side, taken in turn, so that the machine's changing speed falls on both alike.
constexpr int rounds = 5;

// Launches /bin/true one after another (outside the marked folder: process news, no fanotify events)
// for as long as it lives, standing for a busy machine's other processes.
class BackgroundLaunches {
public:
    BackgroundLaunches() {
        thread_ = std::thread([this] {
            char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
            char* const envp[] = {nullptr};
            // The flag is looked at between launches, so after a stop at most the launch in
            // progress is finished.
            while (!stop_.load()) {
                pid_t child = -1;
                // A failed spawn ends the thread's loop and so does not spin on the error; the
                // destructor can still join the thread.
                if (::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, envp) != 0) break;
                // Waiting for the child keeps the launches strictly one after another and leaves
                // no zombie processes behind.
                int status = 0;
                ::waitpid(child, &status, 0);
            }
        });
    }
    ~BackgroundLaunches() {
        // The flag must be set before the join, or the thread would go on launching and the join
        // would never return.
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void openRounds(benchmark::State& state, bool underLaunches) {
    if (::geteuid() != 0) {
        state.SkipWithError("fanotify permission events need root");
        return;
    }
    // Lives until the function returns, so the unmarked, bare and service loops all run under the
    // same load. Without a value no thread is started.
    std::optional<BackgroundLaunches> launches;
    if (underLaunches) launches.emplace();
    const int threads = static_cast<int>(state.range(0));
    // Keeps the total near 12,000 opens whatever the thread count: 12,000 each for one thread,
    // 3000 each for 4, and 750 each for 16.
    const int count = 12000 / threads;
    // Built once and shared by the runs with different thread counts, outside the timed loop.
    static const SnapshotEnvelope envelope = thousandApps();
    Folder folder;
    const fs::path file = folder.path / "data";
    std::vector<double> unmarked, bareRates, serviceRates, bareMedians, serviceMedians, ratios;
    std::uint64_t reported = 0;
    std::uint64_t onArrival = 0;
    for (auto _ : state) {
        openLoop(file, threads, 2000);  // warm caches
        for (int round = 0; round < rounds; ++round) {
            // Measured before a responder exists in this round, so it shows the plain cost of an
            // open.
            unmarked.push_back(openLoop(file, threads, count).medianMicroseconds);
            Run bare, service;
            {
                // The block ends the responder before the service is set up, so an open is not
                // held by both.
                bench::BareFanotifyResponder responder(folder.path, bench::BareFanotifyResponder::Mark::folder);
                if (!responder.ok()) {
                    state.SkipWithError("fanotify group not opened");
                    return;
                }
                // A short unrecorded loop with the responder in place, so its first events do not
                // weigh on the result. The service gets the same.
                openLoop(file, threads, 500);
                bare = openLoop(file, threads, count);
            }
            {
                ServicePath path(folder.path, envelope);
                if (!path.error().empty()) {
                    state.SkipWithError(path.error().c_str());
                    return;
                }
                if (!path.waitUntilStreaming(file)) {
                    state.SkipWithError("the enforcer never read the stream");
                    return;
                }
                openLoop(file, threads, 500);
                // Both counters are read after the warm-up, so the differences taken below leave
                // out its opens and those of the wait for the stream.
                const std::uint64_t before = path.decided();
                const std::uint64_t arrivedBefore = path.decidedOnArrival();
                service = openLoop(file, threads, count);
                // Adds up decided events, not the records handed to the enforcer's report
                // callback.
                reported += path.decided() - before;
                onArrival += path.decidedOnArrival() - arrivedBefore;
            }
            bareRates.push_back(bare.eventsPerSecond);
            serviceRates.push_back(service.eventsPerSecond);
            bareMedians.push_back(bare.medianMicroseconds);
            serviceMedians.push_back(service.medianMicroseconds);
            // Pairs two loops that ran close together, so a slow spell of the machine largely
            // cancels out. A service rate of 30,000 against a bare 40,000 gives 0.75; higher is
            // better.
            ratios.push_back(service.eventsPerSecond / bare.eventsPerSecond);
        }
    }
    // Reached only when no round returned early, so each list holds one value per round and none
    // is empty.
    state.counters["bare_events_per_s"] = medianOf(bareRates);
    state.counters["service_events_per_s"] = medianOf(serviceRates);
    // The median of the rounds' own ratios, and their spread.
    state.counters["ratio"] = medianOf(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["unmarked_median_us"] = medianOf(unmarked);
    state.counters["bare_median_us"] = medianOf(bareMedians);
    state.counters["service_median_us"] = medianOf(serviceMedians);
    // The difference of two medians taken over all rounds, not the median of the rounds'
    // differences.
    state.counters["added_median_us"] = medianOf(serviceMedians) - medianOf(unmarked);
    state.counters["service_decided"] = static_cast<double>(reported);
    state.counters["decided_on_arrival"] = static_cast<double>(onArrival);
    // Gives 0 when nothing was decided, which avoids a division by zero.
    state.counters["decided_on_arrival_share"] = reported ? static_cast<double>(onArrival) / static_cast<double>(reported) : 0;
}
void BM_FanotifyServiceVersusBareResponder(benchmark::State& state) { openRounds(state, false); }
// One iteration is enough, as it already holds all the rounds. Real time is used because the work
// happens on other threads, which the main thread's CPU time would not show.
BENCHMARK(BM_FanotifyServiceVersusBareResponder)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same while another thread launches programs without pause: opens decided on arrival must not
// wait for the enforcer because of processes they have nothing to do with.
void BM_FanotifyServiceVersusBareResponderUnderLaunches(benchmark::State& state) { openRounds(state, true); }
BENCHMARK(BM_FanotifyServiceVersusBareResponderUnderLaunches)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// `count` launches, one after another, of `program` (which exits at once); the median is one launch's
// whole time, from the spawn to its end reaped.
Run launchLoop(const fs::path& program, int count) {
    std::vector<double> latencies;
    // Reserved ahead so that storing a sample does not reallocate between launches.
    latencies.reserve(static_cast<std::size_t>(count));
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const envp[] = {nullptr};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const auto before = std::chrono::steady_clock::now();
        pid_t child = -1;
        // The child is waited for only if the spawn succeeded, since its pid means nothing
        // otherwise.
        if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp) == 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For 300 launches this selects element 150, so the count must be at least 1.
    std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 2), latencies.end());
    // The launches do not overlap, so the rate is close to the inverse of the mean latency, while
    // the second value is the median.
    return {static_cast<double>(latencies.size()) / seconds, latencies[latencies.size() / 2]};
}

void BM_FanotifyServiceVersusBareResponderLaunches(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("fanotify permission events need root");
        return;
    }
    // Five rounds of three loops make 4500 measured launches, warm-ups not counted.
    constexpr int count = 300;
    static const SnapshotEnvelope envelope = thousandApps();
    Folder folder;
    // The copy is made inside the folder because launching /bin/true itself would not touch the
    // marked folder. It is written before a mark is set, so the copying is not held up.
    const fs::path program = folder.path / "true";
    std::error_code copyError;
    fs::copy_file("/bin/true", program, copyError);
    if (copyError) {
        state.SkipWithError("/bin/true could not be copied");
        return;
    }
    std::vector<double> unmarked, bareMedians, serviceMedians, ratios, rateRatios;
    for (auto _ : state) {
        launchLoop(program, 100);  // warm caches
        for (int round = 0; round < rounds; ++round) {
            const Run plain = launchLoop(program, count);
            Run bare, service;
            {
                bench::BareFanotifyResponder responder(folder.path, bench::BareFanotifyResponder::Mark::folder);
                if (!responder.ok()) {
                    state.SkipWithError("fanotify group not opened");
                    return;
                }
                launchLoop(program, 30);
                bare = launchLoop(program, count);
            }
            {
                ServicePath path(folder.path, envelope);
                if (!path.error().empty()) {
                    state.SkipWithError(path.error().c_str());
                    return;
                }
                // The wait opens the folder's data file, not the program, so reaching the stream
                // needs no launches.
                if (!path.waitUntilStreaming(folder.path / "data")) {
                    state.SkipWithError("the enforcer never read the stream");
                    return;
                }
                launchLoop(program, 30);
                service = launchLoop(program, count);
            }
            unmarked.push_back(plain.medianMicroseconds);
            bareMedians.push_back(bare.medianMicroseconds);
            serviceMedians.push_back(service.medianMicroseconds);
            // A ratio of times, so above 1 means the service is slower: 600 against 500
            // microseconds gives 1.2. The ratio in openRounds is one of rates and reads the other
            // way round.
            ratios.push_back(service.medianMicroseconds / bare.medianMicroseconds);
            // A ratio of rates, where below 1 means the service is slower. It rests on each loop's
            // total time, so slow outliers count here that the median hides.
            rateRatios.push_back(service.eventsPerSecond / bare.eventsPerSecond);
        }
    }
    state.counters["unmarked_median_us"] = medianOf(unmarked);
    state.counters["bare_median_us"] = medianOf(bareMedians);
    state.counters["service_median_us"] = medianOf(serviceMedians);
    // The median of the rounds' own ratios, and their spread.
    state.counters["median_ratio"] = medianOf(ratios);
    state.counters["median_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["median_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["added_median_us"] = medianOf(serviceMedians) - medianOf(unmarked);
    // Uses the same unmarked base as the service's figure, so the two can be compared. Medians of
    // 400 unmarked, 450 bare and 520 with the service give 50 here and 120 above.
    state.counters["bare_added_median_us"] = medianOf(bareMedians) - medianOf(unmarked);
    state.counters["launches_per_s_ratio"] = medianOf(rateRatios);
}
// Real time, because the launched programs and the enforcer's thread do work that the main
// thread's CPU time leaves out.
BENCHMARK(BM_FanotifyServiceVersusBareResponderLaunches)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
