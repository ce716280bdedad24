#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace harrowmet {

/// A text to show, as its localisation key and the arguments that fill its placeholders. Models hand
/// these to views, which look the key up when they draw, so no model depends on the toolkit or on the
/// current language.
///
/// A key that takes arguments is its fixed text followed by one placeholder per argument, separated
/// by single spaces: "%lld" for an integer, "%@" for a text ("activity.pending %lld"). An argument may
/// itself be a localised text (a duration inside "network.rule.expires %@").
class LocalizedText {
public:
    using Argument = std::variant<std::string, std::int64_t, std::shared_ptr<const LocalizedText>>;

    LocalizedText() = default;
    explicit LocalizedText(std::string key) : key_(std::move(key)) {}
    LocalizedText(std::string key, std::vector<Argument> arguments)
        : key_(std::move(key)), arguments_(std::move(arguments)) {}

    /// A text shown as written (a name, a path, a host), never looked up.
    static LocalizedText verbatim(std::string text);
    /// Texts joined without a key: `pattern` is shown as written with "%1", "%2"... filled by the
    /// arguments (a localised host name followed by a port).
    static LocalizedText composed(std::string pattern, std::vector<Argument> arguments);

    const std::string& key() const { return key_; }
    const std::vector<Argument>& arguments() const { return arguments_; }
    bool isVerbatim() const { return verbatim_; }
    bool isEmpty() const { return key_.empty(); }

    friend bool operator==(const LocalizedText& a, const LocalizedText& b);

private:
    std::string key_;
    std::vector<Argument> arguments_;
    bool verbatim_ = false;
};

/// An argument that is itself localised.
LocalizedText::Argument nested(LocalizedText text);

/// The placeholders of a key in order: 'd' for "%lld", 's' for "%@" ("a %lld %@" gives "ds").
std::string placeholderKinds(std::string_view key);

/// Fills "%1" ... "%9" of `pattern` with `values` in one pass: a value is never scanned again, so a
/// value holding "%2" stays as written. "%%" gives "%"; a placeholder without a value stays as it is.
std::string substitutePlaceholders(std::string_view pattern, const std::vector<std::string>& values);

}  // namespace harrowmet
