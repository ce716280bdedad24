/*
 * Scans rules and forced restrictions linearly for one path. Rule selection keeps a single best
 * candidate and runs the path comparison only for rules that could replace it. The restriction
 * scan instead accumulates denied operations, so there the order of the list does not change the
 * result.
 */
#include "FirewallCore/File/FileMatcher.h"

namespace harrowmet {

const Sourced<FileRule>* FileMatcher::mostSpecificRuleEntry(const FilePath& path,
                                                            const std::vector<Sourced<FileRule>>& rules,
                                                            FilePathMatchingOptions options) {
    const Sourced<FileRule>* best = nullptr;
    std::size_t bestDepth = 0;
    for (const auto& entry : rules) {
        const FileRule& rule = entry.value;
        const std::size_t depth = rule.path.depth();
        // Cheap tests first: a rule that cannot beat the candidate is not matched at all.
        if (best) {
            if (depth < bestDepth) continue;
            // At equal depth only an exact rule facing a subtree candidate gets past this test.
            // Two exact rules for one path therefore leave the earlier one in place.
            if (depth == bestDepth && (rule.includesSubpaths || !best->value.includesSubpaths)) continue;
        }
        if (!rule.matches(path, options)) continue;
        best = &entry;
        bestDepth = depth;
    }
    // The pointer is valid only while the caller's vector is alive and unmodified.
    return best;
}

std::optional<Sourced<FileRule>> FileMatcher::mostSpecificRule(const FilePath& path,
                                                               const std::vector<Sourced<FileRule>>& rules,
                                                               FilePathMatchingOptions options) {
    // Copies the entry, so this result may outlive the vector.
    if (const auto* entry = mostSpecificRuleEntry(path, rules, options)) return *entry;
    return std::nullopt;
}

FileOperationSet FileMatcher::forcedDeniedOperations(const FilePath& path,
                                                     const std::vector<ForcedFileRestriction>& restrictions,
                                                     FilePathMatchingOptions options) {
    // Starts empty, so a restriction that denies nothing is skipped without a match.
    FileOperationSet denied;
    for (const auto& restriction : restrictions) {
        // Nothing new to add: skip the path comparison.
        if (restriction.deniedOperations.isSubset(denied)) continue;
        if (restriction.matches(path, options)) denied.insert(restriction.deniedOperations);
    }
    return denied;
}

}  // namespace harrowmet
