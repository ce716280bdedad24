/*
 * Holds what is known of one running process as a value, set in one go by the constructor and read
 * through accessors. There are no setters, so a record changes only by being assigned as a whole.
 * Equality and a std::hash specialisation let records serve as keys in unordered containers.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/CodeIdentity.h"

namespace harrowmet {

/// One running process as the enforcers see it. Never leaves the process that built it, so it has
/// no JSON form. Identifier texts are kept in NFC.
class ProcessIdentity {
public:
    // The three identifier texts may arrive in any Unicode form; the other arguments are stored as
    // given, without a check.
    ProcessIdentity(std::int32_t processID, std::int32_t parentProcessID, FilePath executablePath,
                    std::optional<std::string> bundleIdentifier, std::optional<std::string> signingIdentifier,
                    std::optional<std::string> teamIdentifier, bool isPlatformBinary, CodeIdentity code,
                    std::optional<std::int32_t> originalParentProcessID, std::optional<std::int32_t> responsibleProcessID,
                    std::optional<bool> hasControllingTerminal);

    std::int32_t processID() const { return processID_; }
    std::int32_t parentProcessID() const { return parentProcessID_; }
    const FilePath& executablePath() const { return executablePath_; }
    // A reference into this record: it must not be kept beyond the record's life.
    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
    const std::optional<std::string>& signingIdentifier() const { return signingIdentifier_; }
    const std::optional<std::string>& teamIdentifier() const { return teamIdentifier_; }
    bool isPlatformBinary() const { return isPlatformBinary_; }
    const CodeIdentity& code() const { return code_; }
    std::optional<std::int32_t> originalParentProcessID() const { return originalParentProcessID_; }
    std::optional<std::int32_t> responsibleProcessID() const { return responsibleProcessID_; }
    // Has three states. Testing the optional itself asks only whether the answer is known, so a
    // known false would count as true.
    std::optional<bool> hasControllingTerminal() const { return hasControllingTerminal_; }

    /// The executable lies inside an application bundle.
    bool isInsideApplicationBundle() const;
    /// The original parent, or when unknown the current one, is process 1.
    bool wasSpawnedByLaunchd() const { return originalParentProcessID_.value_or(parentProcessID_) == 1; }

    // The process ids take part, so two runs of one program with different ids are unequal.
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;

private:
    std::int32_t processID_;
    std::int32_t parentProcessID_;
    FilePath executablePath_;
    std::optional<std::string> bundleIdentifier_;
    std::optional<std::string> signingIdentifier_;
    std::optional<std::string> teamIdentifier_;
    bool isPlatformBinary_;
    CodeIdentity code_;
    // Outranks parentProcessID_ in wasSpawnedByLaunchd: original 1 with current 500 gives true,
    // original 500 with current 1 gives false.
    std::optional<std::int32_t> originalParentProcessID_;
    std::optional<std::int32_t> responsibleProcessID_;
    std::optional<bool> hasControllingTerminal_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ProcessIdentity> {
    std::size_t operator()(const harrowmet::ProcessIdentity& p) const noexcept;
};
