#pragma once

#include <cstddef>
#include <functional>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// How two paths are compared: by their folded components (default) or as written.
struct FilePathMatchingOptions {
    bool isCaseSensitive = false;

    constexpr FilePathMatchingOptions() = default;
    constexpr explicit FilePathMatchingOptions(bool isCaseSensitive) : isCaseSensitive(isCaseSensitive) {}

    /// `default` is a C++ keyword, hence the underscore.
    static const FilePathMatchingOptions default_;
    static const FilePathMatchingOptions caseSensitive;

    friend constexpr bool operator==(FilePathMatchingOptions, FilePathMatchingOptions) = default;
};

inline constexpr FilePathMatchingOptions FilePathMatchingOptions::default_{false};
inline constexpr FilePathMatchingOptions FilePathMatchingOptions::caseSensitive{true};

/// {"isCaseSensitive": bool}, the key required.
template <>
struct JsonCodec<FilePathMatchingOptions> {
    static Json encode(FilePathMatchingOptions v, JsonChannel) {
        Json out = Json::object();
        out["isCaseSensitive"] = v.isCaseSensitive;
        return out;
    }
    static FilePathMatchingOptions decode(const Json& j, JsonChannel) {
        return FilePathMatchingOptions(json::boolField(j, "isCaseSensitive"));
    }
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::FilePathMatchingOptions> {
    std::size_t operator()(harrowmet::FilePathMatchingOptions o) const noexcept { return std::hash<bool>{}(o.isCaseSensitive); }
};
