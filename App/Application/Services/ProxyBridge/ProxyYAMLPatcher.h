#pragma once

// Adds to a mihomo configuration the few marked lines that make the core load the bridge's block list
// and reject what it matches ahead of the user's rules, and takes them out again. It works on lines:
// the user's own lines are never parsed, reordered or rewritten, and every added line carries the
// marker by which it is later recognised. It declines, rather than guesses, when the configuration
// writes a section in a form it does not handle: a wrong guess would give the core a duplicate key.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace harrowmet::ProxyYAMLPatcher {

/// "# managed by Harrowmet — do not edit this block" (em dash).
inline constexpr std::string_view marker = "# managed by Harrowmet \xE2\x80\x94 do not edit this block";
inline constexpr std::string_view providerName = "harrowmet-block";

struct Patch {
    std::string text;
    bool changed = false;

    friend bool operator==(const Patch&, const Patch&) = default;
};

/// Why a configuration was left as it is.
enum class Refusal {
    /// The provider path holds a control character or is not UTF-8.
    unsafeProviderPath,
    /// A top-level "rules:" with an inline value ("rules: []", a flow or anchored value).
    unsupportedRulesForm,
    /// The same for "rule-providers:".
    unsupportedProvidersForm,
};
std::string_view describe(Refusal refusal);

using Outcome = std::variant<Patch, Refusal>;

/// Adds the provider (first of "rule-providers") and the reject rule (first of "rules") unless the
/// marker is already there. Only top-level headers count: "rules:" at column 0 (spaces before the
/// colon allowed, a byte-order mark before the first line skipped), optionally followed by a comment.
/// Missing sections are appended. It declines a section written as an explicit ("? rules") or quoted
/// key, with an inline value, twice, or holding another kind of value than it adds to (a mapping or a
/// scalar under "rules", a sequence or a scalar under "rule-providers"). Every line end (LF, CR LF, a
/// lone CR) stays as written, and added lines follow the file's first line end. The path is written
/// as a YAML single-quoted scalar.
Outcome ensureIntegration(std::string_view yaml, std::string_view providerPath);

/// Drops every line that ends with the marker; gives back the text before integration byte for byte.
Patch removeIntegration(std::string_view yaml);

/// The path of the marked "path:" line (up to the marker that ends the line), unquoted; none without
/// one or when it is empty.
std::optional<std::string> providerPath(std::string_view yaml);

/// The four marked provider lines, indented by `indent`.
std::vector<std::string> providerBlock(std::string_view path, std::string_view indent = "  ");
/// The path as a YAML single-quoted scalar ('' for an apostrophe).
std::string singleQuoted(std::string_view text);
/// A provider path the patcher may write: valid UTF-8 without control characters, not empty.
bool isWritablePath(std::string_view path);

/// Parses the text with a YAML parser: true when it is one mapping whose keys are all different, with
/// exactly one "rules" (a
/// sequence whose first entry is the reject rule) and exactly one "rule-providers" (a mapping that
/// declares the provider with the file path `providerPath`). Written configurations are checked with
/// it before they replace the original.
bool verifiesAsIntegrated(const std::string& yaml, std::string_view providerPath);

}  // namespace harrowmet::ProxyYAMLPatcher
