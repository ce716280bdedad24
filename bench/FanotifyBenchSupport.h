#pragma once

// The least a fanotify responder can do, shared by the benchmark that runs it on a thread of its own
// process and the bare responder program that runs it as a process of its own.

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace harrowmet::bench {

/// Allows every open and exec on the file system that holds `marked` (the same mark as the endpoint
/// service's: the file system whole), or in the folder `marked` with `Mark::folder`: read, allow, close,
/// on one thread.
class BareFanotifyResponder {
public:
    enum class Mark { fileSystem, folder };

    explicit BareFanotifyResponder(const std::filesystem::path& marked, Mark mark = Mark::fileSystem) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        const bool whole = mark == Mark::fileSystem;
        if (fd_ < 0 ||
            ::fanotify_mark(fd_, FAN_MARK_ADD | (whole ? FAN_MARK_FILESYSTEM : FAN_MARK_ONLYDIR),
                            FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | (whole ? 0 : FAN_EVENT_ON_CHILD), AT_FDCWD, marked.c_str()) != 0)
            return;
        thread_ = std::thread([this] { loop(); });
        // The thread's id is what its costs are read by; it starts at once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (tid_.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BareFanotifyResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    BareFanotifyResponder(const BareFanotifyResponder&) = delete;
    BareFanotifyResponder& operator=(const BareFanotifyResponder&) = delete;

    bool ok() const { return thread_.joinable() && tid_.load() != 0; }
    pid_t tid() const { return tid_.load(); }

private:
    void loop() {
        tid_ = pid_t(::syscall(SYS_gettid));
        alignas(fanotify_event_metadata) char buffer[16384];
        pollfd pfd{fd_, POLLIN, 0};
        while (!stop_) {
            if (::poll(&pfd, 1, 100) <= 0) continue;
            ssize_t length = ::read(fd_, buffer, sizeof buffer);
            auto* metadata = reinterpret_cast<fanotify_event_metadata*>(buffer);
            while (length > 0 && FAN_EVENT_OK(metadata, length)) {
                if (metadata->fd >= 0) {
                    const fanotify_response response{metadata->fd, FAN_ALLOW};
                    [[maybe_unused]] auto written = ::write(fd_, &response, sizeof response);
                    ::close(metadata->fd);
                }
                metadata = FAN_EVENT_NEXT(metadata, length);
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

}  // namespace harrowmet::bench
