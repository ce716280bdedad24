#pragma once

// A fanotify group of the content class that holds program launches (FAN_OPEN_EXEC_PERM) and opens
// (FAN_OPEN_PERM) until they are answered. Events name the opening thread (FAN_REPORT_TID), so its
// system call can be read while it waits.
//
// Stacked file systems (overlays) live in a second group of their own, marked mount by mount. Reading
// an overlay's event opens the overlay file for the reader, and overlayfs then opens the file under it:
// were both in one group, that second event would wait for the very read that raised it. The open under
// an overlay goes through the overlay's private copy of its layer's mount, which carries no mark, so
// only the superblock marks of the first group see it; an overlay stacked on another overlay raises
// nothing in the second group. Whoever reads the second group must therefore never be the one who
// answers the first.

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
    /// Read from the group of stacked file systems (an overlay's own file).
    bool stacked = false;
};

class FanotifyGroup {
public:
    struct Marks {
        /// Folders: the folder and its direct entries (an inode mark with FAN_EVENT_ON_CHILD).
        std::vector<std::string> folders;
    };

    /// fanotify_init with FAN_CLASS_CONTENT | FAN_REPORT_TID (and FAN_ENABLE_AUDIT when the kernel lets
    /// us), twice (the second for stacked file systems), then the marks. The groups are non-blocking:
    /// `readEvents` returns at once when none wait.
    static std::variant<FanotifyGroup, KernelClientError> open(const Marks& marks);

    FanotifyGroup(FanotifyGroup&& other) noexcept;
    FanotifyGroup& operator=(FanotifyGroup&& other) noexcept;
    FanotifyGroup(const FanotifyGroup&) = delete;
    FanotifyGroup& operator=(const FanotifyGroup&) = delete;
    /// Closing the group makes the kernel allow every event still held and drops the marks.
    ~FanotifyGroup();

    int descriptor() const { return fd_; }
    /// The group of stacked file systems; -1 when the kernel gave no second group (then none are marked).
    int stackedDescriptor() const { return stackedFD_; }
    bool auditEnabled() const { return audit_; }

    /// Reads what is waiting (at most a buffer's worth); EAGAIN gives an empty list. Events the group
    /// did not ask for (an overflow notice) are skipped, their descriptors closed.
    std::vector<FanotifyEvent> readEvents();
    /// The same for the group of stacked file systems. The read may wait until the first group's reader
    /// answers the opens it causes underneath: never call it on that reader's thread.
    std::vector<FanotifyEvent> readStackedEvents();
    /// The errno of the last read that failed (other than EAGAIN and EINTR), 0 after one that did not.
    /// EMFILE or ENFILE: the kernel had no descriptor for an event and refused that event itself.
    int lastReadError() const { return readError_; }

    /// Answers one event of either group and closes its descriptor. Thread-safe; false when the kernel
    /// refused the answer (the event was already answered).
    bool respond(int eventFD, bool allow);

    /// Marks the whole file system that holds the open folder `fd` (FAN_MARK_FILESYSTEM): every mount
    /// of it in every mount namespace, so a copied mount (a private namespace, a container) is covered
    /// too. Thread-safe; 0 or the errno.
    int markFileSystem(int fd);
    /// Marks the one mount of a stacked file system that holds the open folder `fd` (FAN_MARK_MOUNT) in
    /// the second group. Thread-safe; 0 or the errno (ENODEV without a second group).
    int markStackedMount(int fd);

    /// Removes the marks (the group stays open).
    void removeMarks();

private:
    FanotifyGroup(int fd, int stackedFD, bool audit, Marks marks)
        : fd_(fd), stackedFD_(stackedFD), audit_(audit), marks_(std::move(marks)) {}

    std::vector<FanotifyEvent> readFrom(int fd, bool stacked, int& error);

    int fd_ = -1;
    int stackedFD_ = -1;
    bool audit_ = false;
    int readError_ = 0;
    int stackedReadError_ = 0;
    Marks marks_;
};

}  // namespace harrowmet
