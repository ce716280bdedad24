/*
 * Carries the answer for a single operation as a plain value: operation, verdict and the policy
 * source behind it. It can be built from a full verdict or from a yes/no result, and compares and
 * hashes by the same three fields.
 */
#pragma once

#include <cstddef>
#include <functional>

#include "FirewallCore/File/FileOperation.h"
#include "FirewallCore/File/FileVerdict.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

/// The verdict for one operation and on whose authority.
struct FileOperationDecision {
    FileOperation operation;
    FileVerdict verdict;
    PolicySource source;

    // This is the constructor to use for an asked operation, since the bool form yields only allow
    // or deny.
    constexpr FileOperationDecision(FileOperation operation, FileVerdict verdict, PolicySource source)
        : operation(operation), verdict(verdict), source(source) {}
    /// allow when isAllowed, deny otherwise.
    constexpr FileOperationDecision(FileOperation operation, bool isAllowed, PolicySource source)
        : operation(operation), verdict(isAllowed ? FileVerdict::allow : FileVerdict::deny), source(source) {}

    // False for ask as well as deny, so a negative result alone does not mean the operation was
    // denied.
    constexpr bool isAllowed() const { return verdict == FileVerdict::allow; }
    constexpr bool isAsked() const { return verdict == FileVerdict::ask; }

    friend constexpr bool operator==(const FileOperationDecision&, const FileOperationDecision&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::FileOperationDecision> {
    std::size_t operator()(const harrowmet::FileOperationDecision& d) const noexcept {
        // Covers the fields that equality compares, so equal decisions hash alike.
        return harrowmet::hashValues(d.operation, d.verdict, d.source);
    }
};
