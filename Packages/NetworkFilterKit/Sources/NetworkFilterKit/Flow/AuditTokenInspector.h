#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "FirewallCore/File/FilePath.h"
#include "Platform/CodeSigning/ExecutableIdentity.h"
#include "Platform/Process/FileKey.h"
#include "SharedModels/ProcessInspection/CodeSigningIdentity.h"
#include "SharedModels/ProcessInspection/ProcessInspector.h"

namespace harrowmet {

/// Who the process behind an audit token is: its code identity (from the executable file the kernel
/// loaded, never from anything the process says), its path, whether it is platform code, its parent
/// and whether it has a controlling terminal.
///
/// Thread-safe and without state of its own; the look-ups it stands on are the expensive part, so the
/// classifier caches its answers.
class AuditTokenInspector {
public:
    struct Inspection {
        CodeSigningIdentity identity;
        std::optional<FilePath> executablePath;
        bool isApplePlatform = false;
        std::optional<std::int32_t> parentProcessID;
        std::optional<bool> hasControllingTerminal;

        friend bool operator==(const Inspection&, const Inspection&) = default;
    };

    /// A running process by pid, with its start time in ticks since boot; none when it is gone.
    using ProcessLookup = std::function<std::optional<ProcessInspector::Inspection>(std::int32_t)>;
    /// The code identity of a file or folder; none when there is nothing there.
    using FileLookup = std::function<std::optional<ExecutableIdentity>(const FilePath&)>;
    /// The file a running process executes now: the kernel's path and the file's key.
    struct ExecutableFile {
        std::string path;
        FileKey key;
        friend bool operator==(const ExecutableFile&, const ExecutableFile&) = default;
    };
    /// The file a process by pid executes now; none when it is gone or may not be looked at.
    using ExecutableLookup = std::function<std::optional<ExecutableFile>(std::int32_t)>;

    /// Over /proc and the system's code-identity reader.
    AuditTokenInspector();
    /// Without `executable`, the executable is the path of the process look-up's inspection.
    AuditTokenInspector(ProcessLookup process, FileLookup file, ExecutableLookup executable = {});
    /// Over the given inspector (which must outlive this) and identity source.
    static AuditTokenInspector over(const ProcessInspector& inspector, std::shared_ptr<ExecutableIdentitySource> files);

    /// The empty inspection when the token names no process, the process is gone, or (for a full
    /// 32-byte token) the pid now belongs to another process than the token's: its start time does not
    /// match the token's pid version.
    Inspection inspect(std::string_view auditToken) const;
    /// The identity of the code of an application bundle; none when there is nothing at the path.
    std::optional<CodeSigningIdentity> inspect(const FilePath& bundleAt) const;

    /// Word 5 of the token; 0 for a token shorter than 24 bytes.
    static std::int32_t pid(std::string_view fromAuditToken);
    /// Word 7 of the token; 0 for a token shorter than 32 bytes.
    static std::uint32_t pidVersion(std::string_view fromAuditToken);
    /// Word 6 of a 32-byte token that says it holds the exec generation; none otherwise.
    static std::optional<std::uint32_t> execGeneration(std::string_view fromAuditToken);

    /// The file the process `pid` executes now (a cheap check that it still runs the program an
    /// earlier inspection saw: an exec keeps pid and start time); none when it is gone.
    std::optional<ExecutableFile> executableFile(std::int32_t pid) const;

private:
    ProcessLookup process_;
    FileLookup file_;
    ExecutableLookup executable_;
};

}  // namespace harrowmet
