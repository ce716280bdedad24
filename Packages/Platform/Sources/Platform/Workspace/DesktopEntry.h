#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowmet {

/// The "[Desktop Entry]" group of a desktop entry file (freedesktop Desktop Entry Specification).
/// Only that group is kept; other groups (actions) are skipped. Keys keep their locale suffix
/// ("Name[de]"); a repeated key keeps its first value.
class DesktopEntry {
public:
    /// Larger files are not desktop entries anyone wrote by hand: refused unread.
    static constexpr std::size_t maximumFileSize = 1 << 20;

    /// None when the text has no "[Desktop Entry]" group.
    static std::optional<DesktopEntry> parse(std::string_view text);
    /// None when the file cannot be read, is not a regular file, is too large or does not parse.
    static std::optional<DesktopEntry> read(const std::string& path);

    /// The value with its escapes (\s \n \t \r \\) replaced; none when the key is absent.
    std::optional<std::string> value(std::string_view key) const;
    /// The value for `locale` ("lang_COUNTRY.ENCODING@MODIFIER", any part but lang optional) by the
    /// desktop-entry order: lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang, then the key
    /// without a locale.
    std::optional<std::string> localizedValue(std::string_view key, std::string_view locale) const;
    /// "true" is true; anything else, or nothing, is false.
    bool boolean(std::string_view key) const;

    /// The Exec line as the program and its arguments, split as splitExec splits. None when there is
    /// no Exec key or it names no program: no word, an unterminated quote, or a first word that is
    /// empty or holds a field code.
    std::optional<std::vector<std::string>> execArguments() const;

    /// Splits an Exec value (already unescaped as a string) into arguments. Quoting is undone first:
    /// inside double quotes a backslash escapes only '"', '`', '$' and itself, and "" is an empty
    /// argument that is kept. Then field codes are expanded in every argument, quoted or not: "%%"
    /// gives "%", the codes for files, URLs, icon, name and location give nothing (an argument that
    /// was only field codes goes), an unknown code stays as written. Empty on an unterminated quote.
    static std::vector<std::string> splitExec(std::string_view exec);

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace harrowmet
