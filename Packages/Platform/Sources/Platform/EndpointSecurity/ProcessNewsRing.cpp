/*
 * Loads an eBPF program that reports process forks, execs and exits through a ring buffer, and
 * turns its raw records into ProcessNews values. open() loads the program, maps the ring,
 * attaches, and then proves the whole path on a child of its own before handing out the object.
 * After that drain() has libbpf call Program::take for the waiting records, and take appends to
 * the vector that drain lent it. Loss is told by comparing a counter in memory shared with the
 * kernel against the value seen last. A build without HARROWMET_HAVE_BPF gets stubs whose open()
 * gives only a reason.
 */
#include "Platform/EndpointSecurity/ProcessNewsRing.h"

#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#ifdef HARROWMET_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <poll.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "Platform/EndpointSecurity/bpf/ProcessNewsRecord.h"
#include "ProcessNews.skel.h"
#endif

namespace harrowmet {

// Splits the names at their NULs and joins them in reverse, since the record lists the leaf first.
// The 11 bytes "ls\0bin\0usr\0" give parts at 0, 3 and 7, and the result "/usr/bin/ls". No names
// at all means the root itself.
std::string ProcessNewsRing::pathFromNames(const char* names, std::size_t bytes) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < bytes) {
        const char* begin = names + at;
        const auto* end = static_cast<const char*>(std::memchr(begin, '\0', bytes - at));
        // A last name without its NUL runs to the end of the bytes; the search never reads past
        // them.
        const std::size_t length = end ? std::size_t(end - begin) : bytes - at;
        parts.emplace_back(begin, length);
        at += length + 1;
    }
    if (parts.empty()) return "/";
    std::string path;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        path.push_back('/');
        path.append(*part);
    }
    return path;
}

std::uint64_t ProcessNewsRing::userDevice(std::uint64_t kernelDevice) {
    // The low 20 bits are the minor number. Kernel value 0x800001 is major 8, minor 1, which
    // makedev packs as 0x801 on Linux.
    return std::uint64_t(::makedev(unsigned(kernelDevice >> 20), unsigned(kernelDevice & 0xfffff)));
}

#ifndef HARROWMET_HAVE_BPF

// The type must be complete here for the unique_ptr's destructor, even though this build never
// makes one.
struct ProcessNewsRing::Program {};

std::variant<std::unique_ptr<ProcessNewsRing>, std::string> ProcessNewsRing::open() {
    return std::string("built without the eBPF programs (no kernel BTF, clang, bpftool or libbpf at build time)");
}
ProcessNewsRing::ProcessNewsRing(std::unique_ptr<Program> program) : program_(std::move(program)) {}
ProcessNewsRing::~ProcessNewsRing() = default;
int ProcessNewsRing::descriptor() const { return -1; }
ProcessNewsRing::Batch ProcessNewsRing::drain() { return {}; }
std::uint64_t ProcessNewsRing::told() const { return 0; }

#else

namespace {

// libbpf's last message while the program loads: it explains a failure.
std::mutex messageMutex;
std::string* lastMessage = nullptr;

// Keeps one line, not a log: a later message replaces an earlier one, and debug output is dropped
// so that it cannot push out the useful one.
int keepMessage(enum libbpf_print_level level, const char* format, va_list arguments) {
    if (level == LIBBPF_DEBUG) return 0;
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, arguments);
    std::lock_guard lock(messageMutex);
    if (lastMessage && n > 0) {
        std::string line(text);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        *lastMessage = std::move(line);
    }
    return 0;
}

}  // namespace

struct ProcessNewsRing::Program {
    process_news_bpf* skeleton = nullptr;
    ring_buffer* ring = nullptr;
    std::uint64_t lostSeen = 0;
    std::uint64_t nanosecondsPerTick = 10'000'000;
    // Filled by take() while a drain runs.
    std::vector<ProcessNews>* into = nullptr;
    // News read by the check before anyone asked: handed out first.
    std::vector<ProcessNews> early;

    // Either pointer may still be null when open() gave up halfway. The ring goes first because it
    // maps a map that the skeleton owns.
    ~Program() {
        if (ring) ring_buffer__free(ring);
        if (skeleton) process_news_bpf__destroy(skeleton);
    }

    // Called by libbpf during drain's consume, once per record. Returning 0 even for a record it
    // skips matters: a negative value would stop the consume early.
    static int take(void* context, void* data, std::size_t size) {
        auto* self = static_cast<Program*>(context);
        if (size < sizeof(hm_process_news) || !self->into) return 0;
        hm_process_news head;
        std::memcpy(&head, data, sizeof head);
        ProcessNews news;
        news.processID = pid_t(head.pid);
        news.parentProcessID = pid_t(head.parent);
        news.threadID = pid_t(head.thread);
        // Nanoseconds become whole ticks, rounded down: at 100 ticks a second, 12,345,678,901 ns
        // is tick 1234.
        news.startTicks = head.start_boottime_ns / self->nanosecondsPerTick;
        switch (head.kind) {
            case HM_PROCESS_FORK: news.kind = ProcessNews::Kind::fork; break;
            case HM_PROCESS_EXIT: news.kind = ProcessNews::Kind::exit; break;
            case HM_PROCESS_EXEC: {
                // The first size check covered only the common head; an exec record is longer and
                // is read in place.
                if (size < sizeof(hm_process_exec_news)) return 0;
                const auto* exec = static_cast<const hm_process_exec_news*>(data);
                news.kind = ProcessNews::Kind::exec;
                ProcessNews::Image image;
                image.device = userDevice(exec->device);
                image.inode = exec->inode;
                image.hasControllingTerminal = (exec->flags & HM_PROCESS_TERMINAL) != 0;
                // With a cut path the image keeps an empty path but still has its device and
                // inode. The min holds the read inside the record's array.
                if (!(exec->flags & HM_PROCESS_PATH_CUT))
                    image.path = pathFromNames(exec->path, std::min<std::size_t>(exec->path_bytes, sizeof exec->path));
                news.image = std::move(image);
                break;
            }
            default: return 0;
        }
        self->into->push_back(std::move(news));
        return 0;
    }
};

std::variant<std::unique_ptr<ProcessNewsRing>, std::string> ProcessNewsRing::open() {
    if (::geteuid() != 0) return std::string("needs root to load eBPF programs");
    std::string message;
    {
        std::lock_guard lock(messageMutex);
        lastMessage = &message;
    }
    const libbpf_print_fn_t previous = libbpf_set_print(keepMessage);
    // Runs on every way out of open(). `message` is declared earlier, so it outlives this object
    // and lastMessage never points to a dead string.
    struct Restore {
        libbpf_print_fn_t previous;
        ~Restore() {
            libbpf_set_print(previous);
            std::lock_guard lock(messageMutex);
            lastMessage = nullptr;
        }
    } restore{previous};
    const auto failed = [&](const std::string& what) -> std::string {
        // errno is zeroed before the load and ring steps, so a leftover value from an earlier call
        // is not reported as their cause.
        std::string text = what + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        std::lock_guard lock(messageMutex);
        if (!message.empty()) text += " (" + message + ")";
        return text;
    };

    auto program = std::make_unique<Program>();
    if (const long ticks = ::sysconf(_SC_CLK_TCK); ticks > 0) program->nanosecondsPerTick = std::uint64_t(1'000'000'000 / ticks);
    errno = 0;
    program->skeleton = process_news_bpf__open();
    if (!program->skeleton) return failed("cannot open the process news program");
    if (process_news_bpf__load(program->skeleton) != 0) return failed("cannot load the process news program");
    if (!program->skeleton->bss) return std::string("the kernel cannot share the program's counters (no mmap of BPF arrays)");
    // The ring first, so nothing written once the program runs is missed.
    errno = 0;
    // The ring keeps this raw pointer as take's context. It stays valid when the unique_ptr is
    // moved later, as the Program itself does not move.
    program->ring = ring_buffer__new(bpf_map__fd(program->skeleton->maps.process_news), &Program::take, program.get(), nullptr);
    if (!program->ring) return failed("cannot map the ring of process news");
    if (process_news_bpf__attach(program->skeleton) != 0) return failed("cannot attach the process news program");
    program->lostSeen = __atomic_load_n(&program->skeleton->bss->process_news_lost, __ATOMIC_ACQUIRE);

    std::unique_ptr<ProcessNewsRing> ring(new ProcessNewsRing(std::move(program)));
    // A child of our own that ends at once must be told as forked by us, with our ids: this also
    // catches a service in a PID namespace of its own, whose ids the kernel's would not match.
    const pid_t child = ::fork();
    if (child < 0) return failed("cannot fork the check process");
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (child == 0) ::_exit(0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    bool forked = false, ended = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<ProcessNews> read;
    while (!(forked && ended) && std::chrono::steady_clock::now() < until) {
        pollfd ready{ring->descriptor(), POLLIN, 0};
        ::poll(&ready, 1, 50);
        Batch batch = ring->drain();
        for (const ProcessNews& news : batch.news) {
            if (news.processID != child) continue;
            forked = forked || (news.kind == ProcessNews::Kind::fork && news.parentProcessID == ::getpid());
            ended = ended || news.kind == ProcessNews::Kind::exit;
        }
        // The check also drains other processes' news, which can't be read from the ring twice, so
        // all of it is saved for the first caller.
        read.insert(read.end(), batch.news.begin(), batch.news.end());
    }
    if (!forked || !ended) return std::string("the check process's fork and exit were not told with this process's ids (a PID namespace?)");
    ring->program_->early = std::move(read);
    return ring;
}

ProcessNewsRing::ProcessNewsRing(std::unique_ptr<Program> program) : program_(std::move(program)) {}
ProcessNewsRing::~ProcessNewsRing() = default;

int ProcessNewsRing::descriptor() const { return ring_buffer__epoll_fd(program_->ring); }

ProcessNewsRing::Batch ProcessNewsRing::drain() {
    Batch batch;
    // Older than anything still in the ring, so it goes first to keep the order.
    batch.news = std::move(program_->early);
    program_->early.clear();
    program_->into = &batch.news;
    (void)ring_buffer__consume(program_->ring);
    // `batch` is local; a pointer left behind would dangle after the return.
    program_->into = nullptr;
    // Read after the ring: a loss counted by now may be of news later than those taken.
    const std::uint64_t lost = __atomic_load_n(&program_->skeleton->bss->process_news_lost, __ATOMIC_ACQUIRE);
    // Tells that news was lost, not how much: going from 3 to 5 sets it once, and the next drain,
    // still seeing 5, reports false.
    batch.lost = lost != program_->lostSeen;
    program_->lostSeen = lost;
    return batch;
}

std::uint64_t ProcessNewsRing::told() const {
    return __atomic_load_n(&program_->skeleton->bss->process_news_told, __ATOMIC_ACQUIRE);
}

#endif

}  // namespace harrowmet
