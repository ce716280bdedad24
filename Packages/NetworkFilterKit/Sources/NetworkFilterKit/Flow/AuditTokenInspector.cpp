/*
 * Turns the token that comes with a flow into the identity of the process behind it, and a bundle
 * path into the identity of its file. The token is read as 32-bit words, and one that is too short
 * yields zero or nothing. The lookups are held as functions, so the system sources and any others
 * pass through the same checks. A lookup that throws or finds nothing gives an empty result
 * instead of an error.
 */
#include "NetworkFilterKit/Flow/AuditTokenInspector.h"

#include <cstring>

#include "NetworkFilterKit/Flow/FilterFlow.h"
#include "Platform/CodeSigning/CodeSigningReader.h"

namespace harrowmet {

namespace {

// Copies the bytes because the token need not be aligned for a 32-bit read. There is no length
// check here: the caller must have made sure of 4 * (index + 1) bytes, which is 24 for word 5.
std::uint32_t word(std::string_view token, std::size_t index) {
    std::uint32_t value = 0;
    std::memcpy(&value, token.data() + index * 4, sizeof value);
    return value;
}

}  // namespace

AuditTokenInspector::AuditTokenInspector()
    : AuditTokenInspector(over(ProcessInspector::system(), CodeSigningReader::system())) {}

AuditTokenInspector::AuditTokenInspector(ProcessLookup process, FileLookup file, ExecutableLookup executable)
    : process_(std::move(process)), file_(std::move(file)), executable_(std::move(executable)) {
    // Without an executable lookup of its own, the inspector derives one from the process lookup.
    // That one knows the path but leaves the file key empty.
    if (executable_ || !process_) return;
    executable_ = [process = process_](std::int32_t pid) -> std::optional<ExecutableFile> {
        const auto found = process(pid);
        if (!found || found->identity.executablePath().isRoot()) return std::nullopt;
        return ExecutableFile{found->identity.executablePath().string(), {}};
    };
}

AuditTokenInspector AuditTokenInspector::over(const ProcessInspector& inspector,
                                              std::shared_ptr<ExecutableIdentitySource> files) {
    // The lambdas keep this bare pointer, so the inspector must outlive the result and its copies.
    // The file source is shared and stays alive with its lambda.
    const ProcessInspector* source = &inspector;
    return AuditTokenInspector([source](std::int32_t pid) { return source->inspect(pid); },
                               [files = std::move(files)](const FilePath& path) -> std::optional<ExecutableIdentity> {
                                   if (!files) return std::nullopt;
                                   return files->identityOfFile(path.string());
                               },
                               [source](std::int32_t pid) -> std::optional<ExecutableFile> {
                                   // The key first: a file exec'd between the two reads then shows as
                                   // a change at the next check rather than hiding one.
                                   const auto key = source->proc().executableFileKey(pid);
                                   if (!key) return std::nullopt;
                                   auto link = source->proc().executableLink(pid);
                                   if (!link) return std::nullopt;
                                   return ExecutableFile{std::move(link->path), *key};
                               });
}

std::int32_t AuditTokenInspector::pid(std::string_view fromAuditToken) {
    // Word 5 fills bytes 20 to 23, hence 24. The 0 returned for a shorter token is refused by
    // inspect and executableFile, which require a pid above 0.
    if (fromAuditToken.size() < 24) return 0;
    return static_cast<std::int32_t>(word(fromAuditToken, 5));
}

// Word 7 is what inspect compares with the low 32 bits of the process's start time in ticks, to
// notice a reused pid.
std::uint32_t AuditTokenInspector::pidVersion(std::string_view fromAuditToken) {
    if (fromAuditToken.size() < 32) return 0;
    return word(fromAuditToken, 7);
}

std::optional<std::uint32_t> AuditTokenInspector::execGeneration(std::string_view fromAuditToken) {
    // A flag in word 4 tells whether word 6 holds a generation, so an unknown one comes back as
    // nullopt and cannot be mistaken for generation 0.
    if (fromAuditToken.size() < 32 || !(word(fromAuditToken, 4) & FilterFlow::execGenerationKnown)) return std::nullopt;
    return word(fromAuditToken, 6);
}

std::optional<AuditTokenInspector::ExecutableFile> AuditTokenInspector::executableFile(std::int32_t pid) const {
    if (pid <= 0 || !executable_) return std::nullopt;
    try {
        return executable_(pid);
    } catch (...) {
        return std::nullopt;
    }
}

AuditTokenInspector::Inspection AuditTokenInspector::inspect(std::string_view auditToken) const {
    const std::int32_t processID = pid(auditToken);
    if (processID <= 0 || !process_) return {};
    std::optional<ProcessInspector::Inspection> found;
    try {
        found = process_(processID);
    } catch (...) {
        return {};  // an unreadable process is an unidentified one, never a failed flow
    }
    if (!found) return {};
    // The token pins one process; a pid that changed hands since the packet was sent names another.
    if (auditToken.size() >= 32 && static_cast<std::uint32_t>(found->startTimeTicks) != pidVersion(auditToken))
        return {};

    const ProcessIdentity& process = found->identity;
    Inspection inspection;
    inspection.identity = CodeSigningIdentity{process.teamIdentifier(), process.signingIdentifier()};
    // A root path counts as no path. AttributionCache then returns the process's own identity
    // without caching it.
    if (!process.executablePath().isRoot()) inspection.executablePath = process.executablePath();
    inspection.isApplePlatform = process.isPlatformBinary();
    // The terminal comes from the same stat read as the parent: without it neither is known.
    if (process.hasControllingTerminal()) {
        inspection.parentProcessID = process.parentProcessID();
        inspection.hasControllingTerminal = process.hasControllingTerminal();
    }
    return inspection;
}

// AttributionCache calls this overload for the bundle around a helper; nullopt means that no
// identity could be read for it.
std::optional<CodeSigningIdentity> AuditTokenInspector::inspect(const FilePath& bundleAt) const {
    if (!file_) return std::nullopt;
    std::optional<ExecutableIdentity> found;
    try {
        found = file_(bundleAt);
    } catch (...) {
        return std::nullopt;
    }
    if (!found) return std::nullopt;
    return CodeSigningIdentity{found->teamIdentifier, found->signingIdentifier};
}

}  // namespace harrowmet
