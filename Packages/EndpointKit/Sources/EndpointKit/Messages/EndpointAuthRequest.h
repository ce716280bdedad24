#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/ProcessIdentity.h"

namespace harrowmet {

/// An authorisation event of the kernel: the enforcer must answer it before its deadline. In every case
/// but `exec`, `process` is the process that performs the operation.
struct EndpointAuthRequest {
    /// A process is about to run a new program image; `parentProcessID` performs the exec.
    struct Exec {
        ProcessIdentity child;
        std::int32_t parentProcessID;
        friend bool operator==(const Exec&, const Exec&) = default;
    };
    /// A file is being opened for `operations`.
    struct FileAccess {
        ProcessIdentity process;
        FilePath path;
        FileOperationSet operations;
        friend bool operator==(const FileAccess&, const FileAccess&) = default;
    };
    struct Delete {
        ProcessIdentity process;
        FilePath path;
        friend bool operator==(const Delete&, const Delete&) = default;
    };
    struct Rename {
        ProcessIdentity process;
        FilePath from;
        FilePath to;
        friend bool operator==(const Rename&, const Rename&) = default;
    };
    /// A file is to be executed, decided like the other single-path kinds.
    struct Execute {
        ProcessIdentity process;
        FilePath path;
        friend bool operator==(const Execute&, const Execute&) = default;
    };
    /// A file's contents are changed in place (truncation).
    struct Modify {
        ProcessIdentity process;
        FilePath path;
        friend bool operator==(const Modify&, const Modify&) = default;
    };
    struct Create {
        ProcessIdentity process;
        FilePath path;
        friend bool operator==(const Create&, const Create&) = default;
    };
    /// A file is cloned, copied or hard-linked to a new path.
    struct Copy {
        ProcessIdentity process;
        FilePath from;
        FilePath to;
        friend bool operator==(const Copy&, const Copy&) = default;
    };
    /// The contents of two files are exchanged.
    struct Exchange {
        ProcessIdentity process;
        FilePath first;
        FilePath second;
        friend bool operator==(const Exchange&, const Exchange&) = default;
    };

    /// An open or a launch of a file whose path the kernel cannot report (4096 bytes or more), or by a
    /// process whose own program path it cannot report (`process` none): no rule can be matched, so the
    /// fallback decides.
    struct UnnamedFile {
        std::int32_t processID;
        std::optional<ProcessIdentity> process;
        bool isLaunch;
        friend bool operator==(const UnnamedFile&, const UnnamedFile&) = default;
    };

    using Value = std::variant<Exec, FileAccess, Delete, Rename, Execute, Modify, Create, Copy, Exchange, UnnamedFile>;
    Value value;

    friend bool operator==(const EndpointAuthRequest&, const EndpointAuthRequest&) = default;
};

/// Whether the request is a program launch (decided with launch fallbacks).
inline bool isLaunch(const EndpointAuthRequest& request) {
    if (std::holds_alternative<EndpointAuthRequest::Exec>(request.value)) return true;
    const auto* unnamed = std::get_if<EndpointAuthRequest::UnnamedFile>(&request.value);
    return unnamed && unnamed->isLaunch;
}

}  // namespace harrowmet
