#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/File/FilePathMatchingOptions.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "FirewallCore/Support/Uuid.h"

namespace harrowmet {

/// A grant attached to a place, with or without everything below it.
struct FileRule {
    /// What a rule does, without its identity and note.
    struct Configuration {
        FilePath path;
        bool includesSubpaths = false;
        FileAccessGrant grant;

        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    Uuid id;
    FilePath path;
    bool includesSubpaths = false;
    FileAccessGrant grant;
    std::optional<std::string> note;

    FileRule(Uuid id, FilePath path, bool includesSubpaths, FileAccessGrant grant,
             std::optional<std::string> note = std::nullopt)
        : id(id), path(std::move(path)), includesSubpaths(includesSubpaths), grant(grant), note(std::move(note)) {}

    /// Subtree rules match their own path and everything below; exact rules only their path.
    bool matches(const FilePath& path, FilePathMatchingOptions options) const;
    Configuration configuration() const { return Configuration{path, includesSubpaths, grant}; }

    /// Notes compare as canonically equivalent texts; an absent note differs from an empty one.
    friend bool operator==(const FileRule& a, const FileRule& b);
};

template <>
struct JsonCodec<FileRule> {
    static Json encode(const FileRule& v, JsonChannel channel);
    static FileRule decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::FileRule> {
    std::size_t operator()(const harrowmet::FileRule& r) const noexcept;
};
template <>
struct std::hash<harrowmet::FileRule::Configuration> {
    std::size_t operator()(const harrowmet::FileRule::Configuration& c) const noexcept;
};
