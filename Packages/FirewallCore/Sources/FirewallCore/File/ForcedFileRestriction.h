/*
 * Declares a lock on a path, with its JSON codec and a hash that lets it serve as a key in
 * unordered containers. The lock holds the operations to deny and a flag that extends it below the
 * path. Its identifier and note take part in equality, so two locks with the same effect can still
 * be unequal.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/File/FilePathMatchingOptions.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "FirewallCore/Support/Uuid.h"

namespace harrowmet {

/// A lock on a place: operations denied there whatever any rule grants.
struct ForcedFileRestriction {
    Uuid id;
    FilePath path;
    bool includesSubpaths = false;
    FileOperationSet deniedOperations;
    std::optional<std::string> note;

    ForcedFileRestriction(Uuid id, FilePath path, bool includesSubpaths, FileOperationSet deniedOperations,
                          std::optional<std::string> note = std::nullopt)
        : id(id), path(std::move(path)), includesSubpaths(includesSubpaths), deniedOperations(deniedOperations),
          note(std::move(note)) {}

    /// The same test as FileRule::matches.
    bool matches(const FilePath& path, FilePathMatchingOptions options) const;

    // Written by hand because a defaulted comparison would compare notes byte by byte and so
    // separate canonically equivalent ones.
    friend bool operator==(const ForcedFileRestriction& a, const ForcedFileRestriction& b);
};

template <>
struct JsonCodec<ForcedFileRestriction> {
    static Json encode(const ForcedFileRestriction& v, JsonChannel channel);
    static ForcedFileRestriction decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ForcedFileRestriction> {
    std::size_t operator()(const harrowmet::ForcedFileRestriction& r) const noexcept;
};
