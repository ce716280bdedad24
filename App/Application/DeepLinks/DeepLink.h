#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace harrowmet {

/// What another application may ask for through a "harrowmet://protect" link, in this order.
enum class ProtectAction { disableNetwork, disableFiles, isolate, trust, networkGuard, fileGuard };

inline constexpr std::array<ProtectAction, 6> protectActionAllCases = {
    ProtectAction::disableNetwork, ProtectAction::disableFiles, ProtectAction::isolate,
    ProtectAction::trust,          ProtectAction::networkGuard, ProtectAction::fileGuard,
};

/// "disable-network", "disable-files", "isolate", "trust", "network-guard", "file-guard".
std::string_view rawValue(ProtectAction action);
/// The action whose raw value equals `text` ignoring ASCII case; an empty text matches none.
std::optional<ProtectAction> protectActionNamed(std::string_view text);

/// A parsed protect link: the action, the application's identifier exactly as written (or, for a
/// program known by its path, that path normalised) and the sender's short name (already a slug),
/// when it gave a valid one.
struct ProtectDeepLink {
    ProtectAction action = ProtectAction::disableNetwork;
    std::string bundleIdentifier;
    std::optional<std::string> source;

    friend bool operator==(const ProtectDeepLink&, const ProtectDeepLink&) = default;
};

/// Not empty, at most 255 characters, no leading or trailing dot, only ASCII letters, digits, "."
/// and "-" (consecutive dots pass).
bool isValidBundleIdentifier(std::string_view text);

/// A program known by its path, as a link names it once decoded: absolute, valid UTF-8, at most 4096
/// bytes, without control bytes and without a ".." component; the path normalised (repeated "/" and
/// "." dropped), never the root. None otherwise.
std::optional<std::string> deepLinkPathIdentity(std::string_view decoded);

/// The text trimmed of white space at both ends and lowered, when it then has 1 to 32 characters
/// that are all "a"-"z", "0"-"9" or "-"; otherwise none.
std::optional<std::string> deepLinkSlug(const std::optional<std::string>& text);

/// The query items of a link by name (compared exactly): the first item of a name wins, an item
/// without "=" maps to the empty text. Names and values are percent-decoded.
using DeepLinkQuery = std::map<std::string, std::string, std::less<>>;

/// Why a link was refused, so that the person who opened it learns it.
enum class DeepLinkRefusal {
    /// Not a protect link of this application, or not readable as a link at all.
    unreadable,
    /// No "action", or one that is none of the six.
    unknownAction,
    /// No "bundle" naming the application.
    missingApplication,
    /// A "bundle" that is neither a valid application identifier nor a usable program path.
    invalidApplication,
};

/// A parsed link, or why it is none.
struct DeepLinkParse {
    std::optional<ProtectDeepLink> link;
    DeepLinkRefusal refusal = DeepLinkRefusal::unreadable;
};

/// A link of the "harrowmet" scheme (any case) whose host, as written and lowered, is "protect",
/// with a known "action" and a "bundle" that is a valid identifier or a program's path (see
/// deepLinkPathIdentity). A path and a fragment are ignored.
DeepLinkParse parseDeepLinkExplained(std::string_view url);
/// The link, without saying which rule a rejected one broke.
std::optional<ProtectDeepLink> parseDeepLink(std::string_view url);

}  // namespace harrowmet
