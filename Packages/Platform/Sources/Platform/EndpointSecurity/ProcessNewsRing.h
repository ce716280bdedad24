#pragma once

// The kernel's process news from an eBPF program each service loads for itself: every fork, exec and
// exit in one ring, in the order they happened, a fork naming the task that made the child, an exec naming the file the kernel loaded (device,
// inode and path) as it happened. Read later from /proc, a process names only its newest program; these
// news keep each image it ran. Needs root, kernel BTF and BTF tracepoints; open() says why not
// otherwise (the proc connector then stands in).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace harrowmet {

struct ProcessNews {
    enum class Kind { fork, exec, exit };
    Kind kind = Kind::fork;
    /// The process: the child of a fork.
    pid_t processID = 0;
    /// fork: the process that forked; exec: the process's parent.
    pid_t parentProcessID = 0;
    /// exec: the id of the thread that exec'd, before the exec.
    pid_t threadID = 0;
    /// The process's start in clock ticks since boot, as /proc gives it.
    std::uint64_t startTicks = 0;

    /// exec: the file the kernel loaded.
    struct Image {
        /// As the kernel named it, bytes as in the file system; empty when no path reached it (a
        /// deleted file, one out of reach of every path, a path too long).
        std::string path;
        /// As stat reports them.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool hasControllingTerminal = false;
        friend bool operator==(const Image&, const Image&) = default;
    };
    std::optional<Image> image;

    friend bool operator==(const ProcessNews&, const ProcessNews&) = default;
};

class ProcessNewsRing {
public:
    struct Batch {
        std::vector<ProcessNews> news;
        /// Some news found the ring full since the last batch: what is missing is to be read elsewhere.
        bool lost = false;
    };

    /// Loads and attaches the program, then checks it on a fork of its own (its news must name this
    /// process as the forker); what failed otherwise.
    static std::variant<std::unique_ptr<ProcessNewsRing>, std::string> open();
    ~ProcessNewsRing();
    ProcessNewsRing(const ProcessNewsRing&) = delete;
    ProcessNewsRing& operator=(const ProcessNewsRing&) = delete;

    /// Readable when news wait.
    int descriptor() const;
    /// Everything waiting now, in order; never blocks.
    Batch drain();
    /// How many forks (of threads too), execs and process exits the program has seen, each counted once
    /// its news are in the ring or lost; read from shared memory, without a system call.
    std::uint64_t told() const;

    /// The path an exec's record spells (its names, leaf first, each ending with a NUL), from the root.
    static std::string pathFromNames(const char* names, std::size_t bytes);
    /// A device number as the kernel keeps it (major above bit 20) as stat reports it.
    static std::uint64_t userDevice(std::uint64_t kernelDevice);

private:
    struct Program;
    explicit ProcessNewsRing(std::unique_ptr<Program> program);
    std::unique_ptr<Program> program_;
};

}  // namespace harrowmet
