#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The six file operations, always listed in this order. `delete_` carries an underscore only
/// because `delete` is a C++ keyword; its JSON name is "delete".
enum class FileOperation { read, create, modify, delete_, rename, execute };

inline constexpr std::array<FileOperation, 6> fileOperationAllCases = {
    FileOperation::read,    FileOperation::create, FileOperation::modify,
    FileOperation::delete_, FileOperation::rename, FileOperation::execute,
};

inline constexpr std::pair<FileOperation, std::string_view> fileOperationNames[] = {
    {FileOperation::read, "read"},       {FileOperation::create, "create"}, {FileOperation::modify, "modify"},
    {FileOperation::delete_, "delete"},  {FileOperation::rename, "rename"}, {FileOperation::execute, "execute"},
};

template <>
struct JsonCodec<FileOperation> {
    static Json encode(FileOperation v, JsonChannel) { return std::string(json::enumName(v, fileOperationNames)); }
    static FileOperation decode(const Json& j, JsonChannel) { return json::readEnum(j, fileOperationNames); }
};

}  // namespace harrowmet
