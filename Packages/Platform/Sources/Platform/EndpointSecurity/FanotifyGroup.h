#pragma once

// A fanotify group of the content class that holds program launches (FAN_OPEN_EXEC_PERM) and opens
// (FAN_OPEN_PERM) until they are answered. Events name the opening thread (FAN_REPORT_TID), so its
// system call can be read while it waits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "Platform/EndpointSecurity/KernelClientError.h"

namespace harrowmet {

/// One permission event: the kernel holds the thread until `FanotifyGroup::respond` with its fd.
struct FanotifyEvent {
    enum class Kind { exec, open };
    Kind kind;
    /// A descriptor of the file, opened for us; closed by `respond`.
    int fd;
    /// The thread that execs or opens.
    pid_t threadID;
};

class FanotifyGroup {
public:
    struct Marks {
        /// Folders: the folder and its direct entries (an inode mark with FAN_EVENT_ON_CHILD).
        std::vector<std::string> folders;
    };

    /// fanotify_init with FAN_CLASS_CONTENT | FAN_REPORT_TID (and FAN_ENABLE_AUDIT when the kernel lets
    /// us), then the marks. The group is non-blocking: `readEvents` returns at once when none wait.
    static std::variant<FanotifyGroup, KernelClientError> open(const Marks& marks);

    FanotifyGroup(FanotifyGroup&& other) noexcept;
    FanotifyGroup& operator=(FanotifyGroup&& other) noexcept;
    FanotifyGroup(const FanotifyGroup&) = delete;
    FanotifyGroup& operator=(const FanotifyGroup&) = delete;
    /// Closing the group makes the kernel allow every event still held and drops the marks.
    ~FanotifyGroup();

    int descriptor() const { return fd_; }
    bool auditEnabled() const { return audit_; }

    /// Reads what is waiting (at most a buffer's worth); EAGAIN gives an empty list. Events the group
    /// did not ask for (an overflow notice) are skipped, their descriptors closed.
    std::vector<FanotifyEvent> readEvents();

    /// Answers one event and closes its descriptor. Thread-safe; false when the kernel refused the
    /// answer (the event was already answered).
    bool respond(int eventFD, bool allow);

    /// Marks the whole file system that holds the open folder `fd` (FAN_MARK_FILESYSTEM): every mount
    /// of it in every mount namespace, so a copied mount (a private namespace, a container) is covered
    /// too. Thread-safe; 0 or the errno.
    int markFileSystem(int fd);

    /// Removes the marks (the group stays open).
    void removeMarks();

private:
    FanotifyGroup(int fd, bool audit, Marks marks) : fd_(fd), audit_(audit), marks_(std::move(marks)) {}

    int fd_ = -1;
    bool audit_ = false;
    Marks marks_;
};

}  // namespace harrowmet
