/*
 * Keeps one uid in a small file inside a private folder, and turns text into uids. Reading and
 * writing both enter through openPrivateFolder and then work relative to the descriptor it
 * returns, so the folder that was checked is the folder that is used. Both ways of recording share
 * place, which prepares a complete temporary file and then gives it the final name, either
 * replacing a record or only if the name is free. Reading accepts just what parseNumber accepts,
 * so a damaged record counts as no record.
 */
#include "Platform/SystemExtensions/ProtectionOwner.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace harrowmet::ProtectionOwner {

namespace {

// Closes its descriptor on each return path. Keep one descriptor in one object, since a copy would
// close the same number twice.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Accepts bare decimal digits only: a sign, a space or trailing text gives none. Ten characters
// cannot overflow the 64-bit value, so the range check below sees the true number: with a 32-bit
// uid_t, 4294967294 passes and 4294967295, which is uid -1, does not.
std::optional<uid_t> parseNumber(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 10) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value >= static_cast<std::uint64_t>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(value);
}

/// The folder, opened without following a link, when it is this user's and closed to others.
int openPrivateFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    // Checks the open descriptor rather than the path, so the answer holds for the folder later
    // calls use. The mask covers write permission for group and others: 0755 passes, 0775 does
    // not.
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 0022) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<uid_t> read(const std::string& stateFolder) {
    Descriptor folder{openPrivateFolder(stateFolder)};
    if (folder.fd < 0) return std::nullopt;
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the regular-file
    // check that follows then turns it away.
    Descriptor file{::openat(folder.fd, std::string(fileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return std::nullopt;
    struct stat info {};
    // The size limit matches the 32 bytes read below, so an accepted file is not cut short into a
    // different number.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 0077) != 0 || info.st_size > 32)
        return std::nullopt;
    char buffer[33] = {};
    const ssize_t n = ::read(file.fd, buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return parseNumber(text);
}

namespace {

enum class Placement { replace, onlyWhenNone };
enum class Written { yes, ownerExists, failed };

Written place(const std::string& stateFolder, uid_t uid, Placement placement) {
    // Uid -1 would be written as a number that parseNumber refuses, leaving a record that reads as
    // none.
    if (uid == static_cast<uid_t>(-1)) return Written::failed;
    // Creates one level only, so the parent must exist. An existing folder is fine here because
    // openPrivateFolder judges it next.
    if (::mkdir(stateFolder.c_str(), 0700) != 0 && errno != EEXIST) return Written::failed;
    Descriptor folder{openPrivateFolder(stateFolder)};
    if (folder.fd < 0) return Written::failed;
    const std::string name(fileName);
    // Two writers at once (two processes, or two threads of one) each have a file of their own.
    const std::string temporary = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    ::unlinkat(folder.fd, temporary.c_str(), 0);
    // O_EXCL demands a new file, which is why a leftover of the same name is unlinked first.
    Descriptor file{::openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return Written::failed;
    const std::string text = std::to_string(uid) + "\n";
    // The content is flushed before the file gets its final name, so a crash should not leave that
    // name on an empty record.
    const bool written = ::write(file.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fchmod(file.fd, 0600) == 0 && ::fsync(file.fd) == 0;
    const int fd = file.fd;
    // Takes the descriptor away from the destructor, because the explicit close below needs its
    // result and must not be repeated.
    file.fd = -1;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlinkat(folder.fd, temporary.c_str(), 0);
        return Written::failed;
    }
    if (placement == Placement::onlyWhenNone) {
        // A link never replaces a name that exists: of two at once, exactly one gets the name.
        const bool linked = ::linkat(folder.fd, temporary.c_str(), folder.fd, name.c_str(), 0) == 0;
        // Saved before the unlink, which may change errno.
        const int error = errno;
        ::unlinkat(folder.fd, temporary.c_str(), 0);
        if (!linked) return error == EEXIST ? Written::ownerExists : Written::failed;
    } else if (::renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0) {
        ::unlinkat(folder.fd, temporary.c_str(), 0);
        return Written::failed;
    }
    (void)::fsync(folder.fd);
    return Written::yes;
}

}  // namespace

bool write(const std::string& stateFolder, uid_t uid) { return place(stateFolder, uid, Placement::replace) == Written::yes; }

// When the name is taken, the existing record is read back, and a usable one wins over `uid`.
std::optional<uid_t> recordFirst(const std::string& stateFolder, uid_t uid) {
    switch (place(stateFolder, uid, Placement::onlyWhenNone)) {
        case Written::yes: return uid;
        case Written::failed: return std::nullopt;
        case Written::ownerExists: break;
    }
    if (std::optional<uid_t> first = read(stateFolder)) return first;
    // A record nobody may trust (a link, open to others, not a number) counts as none: replaced.
    return write(stateFolder, uid) ? std::optional<uid_t>(uid) : std::nullopt;
}

std::optional<uid_t> parseUser(std::string_view text) {
    // Numbers come first, so an all-digit user name within range is taken as a uid and not looked
    // up.
    if (std::optional<uid_t> number = parseNumber(text)) return number;
    // A NUL inside the text would end the C string early and look up a shorter name.
    if (text.empty() || text.size() > 256 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string name(text);
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown name returns 0 with `found` null, so both are tested. A lookup error, including
    // an entry too large for the buffer, also gives none.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->pw_uid;
}

std::optional<uid_t> uidFromEnvironment(const char* value) {
    if (!value) return std::nullopt;
    return parseNumber(value);
}

}  // namespace harrowmet::ProtectionOwner
