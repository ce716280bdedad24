#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The coarse access levels in which the interface and the presets speak about read, create and
/// modify.
enum class FilePermission { noAccess, readOnly, writeOnly, readWrite, custom, ask };

inline constexpr std::array<FilePermission, 6> filePermissionAllCases = {
    FilePermission::noAccess, FilePermission::readOnly, FilePermission::writeOnly,
    FilePermission::readWrite, FilePermission::custom, FilePermission::ask,
};

inline constexpr std::pair<FilePermission, std::string_view> filePermissionNames[] = {
    {FilePermission::noAccess, "noAccess"},   {FilePermission::readOnly, "readOnly"},
    {FilePermission::writeOnly, "writeOnly"}, {FilePermission::readWrite, "readWrite"},
    {FilePermission::custom, "custom"},       {FilePermission::ask, "ask"},
};

/// The preset-governed operations a level stands for; absent for custom and ask.
std::optional<FileOperationSet> presetOperations(FilePermission permission);

/// The level that a set of operations corresponds to, judged on read, create and modify only;
/// never ask.
FilePermission filePermissionClassifying(FileOperationSet operations);

template <>
struct JsonCodec<FilePermission> {
    static Json encode(FilePermission v, JsonChannel) { return std::string(json::enumName(v, filePermissionNames)); }
    static FilePermission decode(const Json& j, JsonChannel) { return json::readEnum(j, filePermissionNames); }
};

}  // namespace harrowmet
