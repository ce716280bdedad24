#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The four ready-made own file policies, from the loosest to the tightest.
enum class FileAccessTemplate { broad, standard, strict, isolated };

inline constexpr std::array<FileAccessTemplate, 4> fileAccessTemplateAllCases = {
    FileAccessTemplate::broad, FileAccessTemplate::standard, FileAccessTemplate::strict, FileAccessTemplate::isolated,
};

inline constexpr std::pair<FileAccessTemplate, std::string_view> fileAccessTemplateNames[] = {
    {FileAccessTemplate::broad, "broad"},
    {FileAccessTemplate::standard, "standard"},
    {FileAccessTemplate::strict, "strict"},
    {FileAccessTemplate::isolated, "isolated"},
};

/// The case name.
inline std::string_view rawValue(FileAccessTemplate t) { return json::enumName(t, fileAccessTemplateNames); }

/// The case name; another string fails with dataCorrupted, a non-string with typeMismatch.
template <>
struct JsonCodec<FileAccessTemplate> {
    static Json encode(FileAccessTemplate v, JsonChannel) { return std::string(rawValue(v)); }
    static FileAccessTemplate decode(const Json& j, JsonChannel) { return json::readEnum(j, fileAccessTemplateNames); }
};

}  // namespace harrowmet
