/*
 * Lists the three outcomes of a file decision and ties each to its JSON name through one table
 * used for both encoding and decoding, so a new outcome also needs a row there.
 */
#pragma once

#include <string_view>
#include <utility>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

enum class FileVerdict { allow, ask, deny };

inline constexpr std::pair<FileVerdict, std::string_view> fileVerdictNames[] = {
    {FileVerdict::allow, "allow"},
    {FileVerdict::ask, "ask"},
    {FileVerdict::deny, "deny"},
};

template <>
struct JsonCodec<FileVerdict> {
    static Json encode(FileVerdict v, JsonChannel) { return std::string(json::enumName(v, fileVerdictNames)); }
    static FileVerdict decode(const Json& j, JsonChannel) { return json::readEnum(j, fileVerdictNames); }
};

}  // namespace harrowmet
