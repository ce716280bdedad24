/*
 * Sets up two fanotify groups, turns what the kernel queues in them into events, and writes the
 * verdicts back. Opening creates both groups and marks the given folders; file systems and stacked
 * mounts are marked later through descriptors. Both read methods share one parser but keep
 * separate error fields, so a reader of one group does not overwrite the other's result. Each
 * returned event must go to respond once, which finds the owning group and closes the descriptor.
 */
#include "Platform/EndpointSecurity/FanotifyGroup.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>
#include <utility>

namespace harrowmet {

namespace {

constexpr std::uint64_t permissionMask = FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM;

}  // namespace

std::variant<FanotifyGroup, KernelClientError> FanotifyGroup::open(const Marks& marks) {
    // Permission events may never be dropped for lack of queue room (the kernel would allow them
    // unseen), hence the unlimited queue; the blocked threads bound it anyway.
    const unsigned base = FAN_CLASS_CONTENT | FAN_REPORT_TID | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                          FAN_UNLIMITED_MARKS;
    // These flags apply to the descriptors the kernel opens for each event, not to the group
    // itself.
    const unsigned eventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
    bool audit = true;
    int fd = ::fanotify_init(base | FAN_ENABLE_AUDIT, eventFlags);
    if (fd < 0 && (errno == EPERM || errno == EINVAL)) {
        // Audit needs CAP_AUDIT_WRITE and a kernel with audit; go on without it.
        audit = false;
        // The outcome of this retry also decides whether the second group asks for audit.
        fd = ::fanotify_init(base, eventFlags);
    }
    if (fd < 0) return KernelClientError::of("fanotify_init", errno);
    // Without a second group overlays stay unmarked (their files are still seen underneath): marking them
    // in the first group would let the reader wait on itself.
    const int stackedFD = ::fanotify_init(audit ? base | FAN_ENABLE_AUDIT : base, eventFlags);
    // The object takes over both descriptors before any mark is set, so an early return below
    // closes them through the destructor. Its folder list starts empty and grows only with marks
    // that succeeded, which is what removeMarks later undoes.
    FanotifyGroup group(fd, stackedFD, audit, {});
    for (const std::string& folder : marks.folders) {
        if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_ONLYDIR, permissionMask | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            folder.c_str()) != 0)
            return KernelClientError::of("fanotify_mark", errno, folder);
        group.marks_.folders.push_back(folder);
    }
    return group;
}

FanotifyGroup::FanotifyGroup(FanotifyGroup&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stackedFD_(std::exchange(other.stackedFD_, -1)),
      audit_(other.audit_),
      marks_(std::move(other.marks_)) {}

FanotifyGroup& FanotifyGroup::operator=(FanotifyGroup&& other) noexcept {
    // Without this test, assigning an object to itself would close its own groups.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        if (stackedFD_ >= 0) ::close(stackedFD_);
        fd_ = std::exchange(other.fd_, -1);
        stackedFD_ = std::exchange(other.stackedFD_, -1);
        audit_ = other.audit_;
        marks_ = std::move(other.marks_);
    }
    return *this;
}

FanotifyGroup::~FanotifyGroup() {
    // A moved-from object holds -1 in both fields, so nothing is undone or closed twice.
    if (fd_ >= 0) {
        removeMarks();
        ::close(fd_);
    }
    if (stackedFD_ >= 0) ::close(stackedFD_);
}

void FanotifyGroup::removeMarks() {
    if (fd_ < 0) return;
    ::fanotify_mark(fd_, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
    if (stackedFD_ >= 0) ::fanotify_mark(stackedFD_, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr);
    // Folder marks are inode marks, which neither flush above touches, so they are removed one by
    // one with the same mask that set them.
    for (const std::string& folder : marks_.folders)
        ::fanotify_mark(fd_, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, permissionMask | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        folder.c_str());
    marks_ = {};
}

int FanotifyGroup::markFileSystem(int fd) {
    if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, permissionMask, fd, nullptr) != 0) return errno;
    return 0;
}

int FanotifyGroup::markStackedMount(int fd) {
    if (stackedFD_ < 0) return ENODEV;
    if (::fanotify_mark(stackedFD_, FAN_MARK_ADD | FAN_MARK_MOUNT, permissionMask, fd, nullptr) != 0) return errno;
    return 0;
}

std::vector<FanotifyEvent> FanotifyGroup::readEvents() { return readFrom(fd_, false, readError_); }

std::vector<FanotifyEvent> FanotifyGroup::readStackedEvents() {
    if (stackedFD_ < 0) return {};
    return readFrom(stackedFD_, true, stackedReadError_);
}

std::vector<FanotifyEvent> FanotifyGroup::readFrom(int groupFD, bool stacked, int& error) {
    std::vector<FanotifyEvent> events;
    // The buffer is read as metadata structures, so it needs their alignment; a plain char array
    // would not guarantee it.
    alignas(fanotify_event_metadata) std::array<char, 16384> buffer;
    ssize_t length;
    do {
        length = ::read(groupFD, buffer.data(), buffer.size());
    } while (length < 0 && errno == EINTR);
    // An empty queue on a non-blocking group reports EAGAIN, which counts as success and resets
    // the error to 0.
    error = length < 0 && errno != EAGAIN ? errno : 0;
    if (length <= 0) return events;
    const auto* metadata = reinterpret_cast<const fanotify_event_metadata*>(buffer.data());
    // FAN_EVENT_NEXT also reduces length by the size of the event it steps over, and that is what
    // ends the loop.
    while (FAN_EVENT_OK(metadata, length)) {
        // An event without a file, such as a queue overflow notice, carries a negative descriptor,
        // so there is nothing to answer or close. For the rest, the exec bit is tested before the
        // open bit, so a mask with both would be reported as exec.
        if (metadata->fd >= 0) {
            if (metadata->vers != FANOTIFY_METADATA_VERSION)
                ::close(metadata->fd);
            else if (metadata->mask & FAN_OPEN_EXEC_PERM)
                events.push_back({FanotifyEvent::Kind::exec, metadata->fd, metadata->pid, stacked});
            else if (metadata->mask & FAN_OPEN_PERM)
                events.push_back({FanotifyEvent::Kind::open, metadata->fd, metadata->pid, stacked});
            else
                ::close(metadata->fd);
        }
        metadata = FAN_EVENT_NEXT(metadata, length);
    }
    return events;
}

bool FanotifyGroup::respond(int eventFD, bool allow) {
    // The kernel matches an answer to its event by descriptor number, so the descriptor must stay
    // open until the write is done; closed earlier, the number could be reused.
    const fanotify_response response{eventFD, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
    ssize_t written;
    do {
        written = ::write(fd_, &response, sizeof response);
    } while (written < 0 && errno == EINTR);
    // An event the first group does not hold is the second group's (descriptors are unique while open).
    if (written < 0 && errno == ENOENT && stackedFD_ >= 0) {
        do {
            written = ::write(stackedFD_, &response, sizeof response);
        } while (written < 0 && errno == EINTR);
    }
    ::close(eventFD);
    // The descriptor is closed even when this returns false, so the caller must neither use nor
    // close it again.
    return written == static_cast<ssize_t>(sizeof response);
}

}  // namespace harrowmet
