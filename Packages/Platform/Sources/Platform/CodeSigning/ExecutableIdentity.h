#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Process/FileKey.h"

namespace harrowmet {

/// What the code of an executable file is, judged from the file alone (owner, mode, folders,
/// package database, install location): never from argv, comm or the environment, which any
/// process can set to anything.
struct ExecutableIdentity {
    enum class Kind {
        /// Root-owned, not writable by group or others, in root-owned folders that group and
        /// others cannot write, and listed by dpkg: part of the operating system.
        platform,
        /// One of the product's own installed binaries, with the same ownership guarantees.
        product,
        /// Anything else: known only by its path.
        unsigned_,
    };

    Kind kind = Kind::unsigned_;
    /// The file's canonical path, bytes as in the file system.
    std::string path;
    /// Product code only.
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> teamIdentifier;

    bool isPlatform() const { return kind == Kind::platform; }
    bool isProduct() const { return kind == Kind::product; }

    friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

/// Where identities come from. The peer verifier and the process inspector take one through their
/// constructors; tests hand them a table (TableIdentitySource).
class ExecutableIdentitySource {
public:
    virtual ~ExecutableIdentitySource() = default;

    /// The code a running process executes (through /proc/<pid>/exe, so the file the kernel loaded,
    /// not whatever now sits at its path). None when the process is gone or cannot be inspected.
    /// A process whose file was deleted or replaced since it started is unsigned, unless that very
    /// file was identified before.
    virtual std::optional<ExecutableIdentity> identityOfProcess(std::int32_t processID) = 0;

    /// The code of the file at a path (symbolic links resolved). None when there is no such file.
    virtual std::optional<ExecutableIdentity> identityOfFile(const std::string& path) = 0;

    /// The code of the file open at `fd`, which the kernel names `path` (canonical, as a descriptor's
    /// link in /proc gives it): the file is the descriptor's, whatever the path names now. None when
    /// the file has been removed. By default, the file at `path`.
    virtual std::optional<ExecutableIdentity> identityOfOpenFile(int fd, const std::string& path) {
        (void)fd;
        return identityOfFile(path);
    }

    /// As identityOfOpenFile, and the key of the descriptor's file in `key` (left alone when its status
    /// cannot be read), so that a caller can tell the same file again later without a read of its own.
    /// By default, the descriptor's status read beside identityOfOpenFile.
    virtual std::optional<ExecutableIdentity> identityAndKeyOfOpenFile(int fd, const std::string& path, FileKey& key) {
        struct stat status {};
        if (::fstat(fd, &status) == 0) key = FileKey::of(status);
        return identityOfOpenFile(fd, path);
    }

    /// As identityAndKeyOfOpenFile when the answer is known without reading a file or waiting (the same
    /// file at the same path was judged before); none otherwise. By default none.
    virtual std::optional<ExecutableIdentity> knownIdentityOfOpenFile(int fd, const std::string& path, FileKey& key) {
        (void)fd;
        (void)path;
        (void)key;
        return std::nullopt;
    }

    /// As knownIdentityOfOpenFile for a file still linked whose key the caller read from its descriptor
    /// (with whatever else it needed from the same status read). By default none.
    virtual std::optional<ExecutableIdentity> knownIdentityOfKey(const FileKey& key, const std::string& path) {
        (void)key;
        (void)path;
        return std::nullopt;
    }
};

}  // namespace harrowmet
