#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/File/FileOperationDecision.h"
#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/File/FilePermission.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/Policy/PolicySource.h"

namespace harrowmet {

/// The outcome of deciding one path: the governing grant, what the locks take away, and the rule
/// that matched. Never encoded.
struct FileAccessDecision {
    struct Split {
        FileOperationSet allowed;
        FileOperationSet asked;
        FileOperationSet denied;
        friend constexpr bool operator==(const Split&, const Split&) = default;
    };

    FilePath path;
    Sourced<FileAccessGrant> baseGrant;
    FileOperationSet forcedDenied;
    std::optional<Sourced<FileRule>> matchedRule;

    FileAccessDecision(FilePath path, Sourced<FileAccessGrant> baseGrant, FileOperationSet forcedDenied,
                       std::optional<Sourced<FileRule>> matchedRule)
        : path(std::move(path)), baseGrant(baseGrant), forcedDenied(forcedDenied), matchedRule(std::move(matchedRule)) {}

    /// The base grant less the forced denials.
    FileAccessGrant grant() const { return baseGrant.value.subtracting(forcedDenied); }
    FilePermission permission() const { return grant().permission(); }
    /// forced when the lock took away something the base grant allowed or asked.
    PolicySource source() const;

    bool allows(FileOperation operation) const { return grant().allows(operation); }
    bool asks(FileOperation operation) const { return grant().asks(operation); }
    FileOperationDecision decision(FileOperation operation) const;
    /// Disjoint sets that together equal `operations`; bits of no operation fall to denied.
    Split split(FileOperationSet operations) const;

    friend bool operator==(const FileAccessDecision&, const FileAccessDecision&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::FileAccessDecision> {
    std::size_t operator()(const harrowmet::FileAccessDecision& d) const noexcept;
};
