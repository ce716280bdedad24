#pragma once

#include <optional>
#include <vector>

#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/File/FilePathMatchingOptions.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/File/ForcedFileRestriction.h"
#include "FirewallCore/Policy/PolicySource.h"

namespace harrowmet {

/// The two matching steps of the file decision: one pass each, no index, no sorting.
struct FileMatcher {
    /// The deepest matching rule; at equal depth an exact rule beats a subtree rule, and among
    /// equals the earliest wins. Null when none matches. Points into `rules`.
    static const Sourced<FileRule>* mostSpecificRuleEntry(const FilePath& path, const std::vector<Sourced<FileRule>>& rules,
                                                          FilePathMatchingOptions options);
    static std::optional<Sourced<FileRule>> mostSpecificRule(const FilePath& path, const std::vector<Sourced<FileRule>>& rules,
                                                             FilePathMatchingOptions options);
    /// The union of the denied operations of every matching restriction.
    static FileOperationSet forcedDeniedOperations(const FilePath& path,
                                                   const std::vector<ForcedFileRestriction>& restrictions,
                                                   FilePathMatchingOptions options);
};

}  // namespace harrowmet
