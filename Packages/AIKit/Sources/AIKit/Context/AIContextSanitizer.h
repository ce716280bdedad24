#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "AIKit/Context/AIContext.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// Cleans a context before it is shown to a model: secrets become "[redacted]", paths under the home folder
/// are shortened, and recent activity is cut to a number of lines. `cloud` shortens paths harder than
/// `local` and keeps fewer activity lines.
class AIContextSanitizer {
public:
    enum class Level { cloud, local };

    static constexpr std::string_view redactionMarker = "[redacted]";

    /// Without `maxActivityLines` the limit is 20 for cloud and 60 for local.
    AIContextSanitizer(Level level, std::string homeDirectory, std::optional<std::size_t> maxActivityLines = std::nullopt);

    Level level() const { return level_; }
    const std::string& homeDirectory() const { return homeDirectory_; }
    std::size_t maxActivityLines() const { return maxActivityLines_; }

    /// A cleaned copy of the context.
    AIContext sanitize(const AIContext& context) const;
    /// The text with every match of the secret patterns replaced, pattern by pattern.
    static std::string scrub(std::string_view text);
    /// The text with the home folder written as "~" (and, for cloud, long paths cut to their last two parts).
    std::string summarizePath(std::string_view text) const;
    /// An application's name or identifier as a prompt shows it: its path shortened, then scrubbed.
    std::string sanitizeIdentifier(std::string_view identifier) const;

private:
    Level level_;
    std::string homeDirectory_;
    std::size_t maxActivityLines_;
};

inline constexpr std::pair<AIContextSanitizer::Level, std::string_view> aiContextSanitizerLevelNames[] = {
    {AIContextSanitizer::Level::cloud, "cloud"},
    {AIContextSanitizer::Level::local, "local"},
};

/// {"cloud":{}} or {"local":{}}.
template <>
struct JsonCodec<AIContextSanitizer::Level> {
    static Json encode(AIContextSanitizer::Level v, JsonChannel);
    static AIContextSanitizer::Level decode(const Json& j, JsonChannel);
};

}  // namespace harrowmet
