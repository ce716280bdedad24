/*
 * Turns policy values into what the interface shows. For enums, `title`, `hint` and
 * `confirmationMessage` return localization keys, not finished text, and `status` picks the
 * semantic look; the views point to string literals, so they stay valid after the call. The
 * switches have no `default`, which lets a compiler warn about an enumerator left out, and the
 * return after each covers a value outside the enum. The functions at the end build text from
 * hosts, ports, rules, expiry times and paths, the larger ones from the smaller.
 */
#include "UI/PolicyPresentation/PolicyTexts.h"

#include <algorithm>
#include <cmath>

namespace harrowmet {

// An unknown value reads as custom, so it is not presented as one of the named protection levels.
std::string_view title(ProtectionMode mode) {
    switch (mode) {
        case ProtectionMode::followGlobal: return "protectionMode.followGlobal";
        case ProtectionMode::relaxed: return "protectionMode.relaxed";
        case ProtectionMode::standard: return "protectionMode.standard";
        case ProtectionMode::custom: return "protectionMode.custom";
        case ProtectionMode::noNetwork: return "protectionMode.noNetwork";
        case ProtectionMode::fullIsolation: return "protectionMode.fullIsolation";
    }
    return "protectionMode.custom";
}

// `noNetwork` and `fullIsolation` share one status, so only the title tells them apart.
SemanticStatus status(ProtectionMode mode) {
    switch (mode) {
        case ProtectionMode::relaxed: return SemanticStatus::allow;
        case ProtectionMode::standard: return SemanticStatus::ask;
        case ProtectionMode::noNetwork:
        case ProtectionMode::fullIsolation: return SemanticStatus::block;
        case ProtectionMode::custom: return SemanticStatus::custom;
        case ProtectionMode::followGlobal: return SemanticStatus::neutral;
    }
    return SemanticStatus::neutral;
}

// Presets borrow the titles of the modes they stand for, so both read the same everywhere and a
// changed key is changed in one place. There is no custom preset here, and the fallback is
// `followGlobal`, unlike that of the mode's own title.
std::string_view title(ProtectionPreset preset) {
    switch (preset) {
        case ProtectionPreset::followGlobal: return title(ProtectionMode::followGlobal);
        case ProtectionPreset::relaxed: return title(ProtectionMode::relaxed);
        case ProtectionPreset::standard: return title(ProtectionMode::standard);
        case ProtectionPreset::noNetwork: return title(ProtectionMode::noNetwork);
        case ProtectionPreset::fullIsolation: return title(ProtectionMode::fullIsolation);
    }
    return title(ProtectionMode::followGlobal);
}

// The hint and confirmation keys belong to the preset itself, under "preset.", while its title
// comes from the mode. A new preset needs an entry in all three functions.
std::string_view hint(ProtectionPreset preset) {
    switch (preset) {
        case ProtectionPreset::followGlobal: return "preset.followGlobal.hint";
        case ProtectionPreset::relaxed: return "preset.relaxed.hint";
        case ProtectionPreset::standard: return "preset.standard.hint";
        case ProtectionPreset::noNetwork: return "preset.noNetwork.hint";
        case ProtectionPreset::fullIsolation: return "preset.fullIsolation.hint";
    }
    return "preset.followGlobal.hint";
}

// The key of the question for this one preset; `preset.relaxed.confirm`, for instance, goes with
// `preset.relaxed.hint`.
std::string_view confirmationMessage(ProtectionPreset preset) {
    switch (preset) {
        case ProtectionPreset::followGlobal: return "preset.followGlobal.confirm";
        case ProtectionPreset::relaxed: return "preset.relaxed.confirm";
        case ProtectionPreset::standard: return "preset.standard.confirm";
        case ProtectionPreset::noNetwork: return "preset.noNetwork.confirm";
        case ProtectionPreset::fullIsolation: return "preset.fullIsolation.confirm";
    }
    return "preset.followGlobal.confirm";
}

// `chipText` uses these keys as well, so a change here also shows on the file templates' chips.
std::string_view title(FilePermission permission) {
    switch (permission) {
        case FilePermission::noAccess: return "filePermission.noAccess";
        case FilePermission::readOnly: return "filePermission.readOnly";
        case FilePermission::writeOnly: return "filePermission.writeOnly";
        case FilePermission::readWrite: return "filePermission.readWrite";
        case FilePermission::custom: return "filePermission.custom";
        case FilePermission::ask: return "filePermission.ask";
    }
    return "filePermission.custom";
}

// Describes a permission in its role as the default. `writeOnly` has no hint of its own and shares
// the one for custom, though its title stays distinct.
std::string_view defaultHint(FilePermission permission) {
    switch (permission) {
        case FilePermission::noAccess: return "file.default.noAccess.hint";
        case FilePermission::readOnly: return "file.default.readOnly.hint";
        case FilePermission::readWrite: return "file.default.readWrite.hint";
        case FilePermission::ask: return "file.default.ask.hint";
        case FilePermission::writeOnly:
        case FilePermission::custom: return "file.default.custom.hint";
    }
    return "file.default.custom.hint";
}

// Only no access, full read and write, and asking have a look of their own; the partial
// permissions all count as custom.
SemanticStatus status(FilePermission permission) {
    switch (permission) {
        case FilePermission::noAccess: return SemanticStatus::block;
        case FilePermission::readWrite: return SemanticStatus::allow;
        case FilePermission::ask: return SemanticStatus::ask;
        case FilePermission::readOnly:
        case FilePermission::writeOnly:
        case FilePermission::custom: return SemanticStatus::custom;
    }
    return SemanticStatus::custom;
}

// `delete_` carries an underscore because `delete` is a C++ keyword; the key has none.
std::string_view title(FileOperation operation) {
    switch (operation) {
        case FileOperation::read: return "fileOperation.read";
        case FileOperation::create: return "fileOperation.create";
        case FileOperation::modify: return "fileOperation.modify";
        case FileOperation::delete_: return "fileOperation.delete";
        case FileOperation::rename: return "fileOperation.rename";
        case FileOperation::execute: return "fileOperation.execute";
    }
    return "fileOperation.read";
}

// Names the kind of host, not the host: for a domain this gives the key for the word, while
// `displayText` gives the domain itself. The two meet at the local network, which has no value to
// show.
std::string_view kindTitle(HostMatcher::Case kind) {
    switch (kind) {
        case HostMatcher::Case::domain: return "host.kind.domain";
        case HostMatcher::Case::address: return "host.kind.address";
        case HostMatcher::Case::range: return "host.kind.range";
        case HostMatcher::Case::keyword: return "host.kind.keyword";
        case HostMatcher::Case::any: return "host.kind.any";
        case HostMatcher::Case::localNetwork: return "host.kind.localNetwork";
    }
    return "host.kind.any";
}

// Title and hint keys differ only in their last part, so each mode needs both strings in the
// translations.
std::string_view title(NetworkMode mode) {
    switch (mode) {
        case NetworkMode::allowByDefault: return "networkMode.allowByDefault.title";
        case NetworkMode::askOnNewAddress: return "networkMode.askOnNewAddress.title";
        case NetworkMode::allowListOnly: return "networkMode.allowListOnly.title";
        case NetworkMode::blockAll: return "networkMode.blockAll.title";
    }
    return "networkMode.allowByDefault.title";
}

std::string_view hint(NetworkMode mode) {
    switch (mode) {
        case NetworkMode::allowByDefault: return "networkMode.allowByDefault.hint";
        case NetworkMode::askOnNewAddress: return "networkMode.askOnNewAddress.hint";
        case NetworkMode::allowListOnly: return "networkMode.allowListOnly.hint";
        case NetworkMode::blockAll: return "networkMode.blockAll.hint";
    }
    return "networkMode.allowByDefault.hint";
}

// `allowListOnly` is neither open nor closed as a whole and gets the custom look, not that of
// allowing.
SemanticStatus status(NetworkMode mode) {
    switch (mode) {
        case NetworkMode::allowByDefault: return SemanticStatus::allow;
        case NetworkMode::askOnNewAddress: return SemanticStatus::ask;
        case NetworkMode::blockAll: return SemanticStatus::block;
        case NetworkMode::allowListOnly: return SemanticStatus::custom;
    }
    return SemanticStatus::custom;
}

// These keys have no ".title" ending, as protocols and directions have no hint beside them here.
std::string_view title(NetworkProtocol protocol) {
    switch (protocol) {
        case NetworkProtocol::any: return "networkProtocol.any";
        case NetworkProtocol::tcp: return "networkProtocol.tcp";
        case NetworkProtocol::udp: return "networkProtocol.udp";
    }
    return "networkProtocol.any";
}

// An unknown direction reads as any, just as an unknown protocol does.
std::string_view title(NetworkDirection direction) {
    switch (direction) {
        case NetworkDirection::any: return "networkDirection.any";
        case NetworkDirection::outbound: return "networkDirection.outbound";
        case NetworkDirection::inbound: return "networkDirection.inbound";
    }
    return "networkDirection.any";
}

// The title, hint and status of this policy are separate switches; a new value has to be added to
// all three.
std::string_view title(ChildProcessPolicy policy) {
    switch (policy) {
        case ChildProcessPolicy::followParent: return "childProcess.followParent.title";
        case ChildProcessPolicy::ask: return "childProcess.ask.title";
        case ChildProcessPolicy::independent: return "childProcess.independent.title";
        case ChildProcessPolicy::block: return "childProcess.block.title";
    }
    return "childProcess.followParent.title";
}

std::string_view hint(ChildProcessPolicy policy) {
    switch (policy) {
        case ChildProcessPolicy::followParent: return "childProcess.followParent.hint";
        case ChildProcessPolicy::ask: return "childProcess.ask.hint";
        case ChildProcessPolicy::independent: return "childProcess.independent.hint";
        case ChildProcessPolicy::block: return "childProcess.block.hint";
    }
    return "childProcess.followParent.hint";
}

// `followParent` is shown as allowing and `independent` as custom, whatever the parent's own
// policy is: the function sees only this one value.
SemanticStatus status(ChildProcessPolicy policy) {
    switch (policy) {
        case ChildProcessPolicy::followParent: return SemanticStatus::allow;
        case ChildProcessPolicy::ask: return SemanticStatus::ask;
        case ChildProcessPolicy::block: return SemanticStatus::block;
        case ChildProcessPolicy::independent: return SemanticStatus::custom;
    }
    return SemanticStatus::custom;
}

// An unknown template falls back to the standard texts in the title, the hint and the confirmation
// alike, so the three still fit together.
std::string_view title(FileAccessTemplate fileTemplate) {
    switch (fileTemplate) {
        case FileAccessTemplate::broad: return "fileTemplate.broad.title";
        case FileAccessTemplate::standard: return "fileTemplate.standard.title";
        case FileAccessTemplate::strict: return "fileTemplate.strict.title";
        case FileAccessTemplate::isolated: return "fileTemplate.isolated.title";
    }
    return "fileTemplate.standard.title";
}

std::string_view hint(FileAccessTemplate fileTemplate) {
    switch (fileTemplate) {
        case FileAccessTemplate::broad: return "fileTemplate.broad.hint";
        case FileAccessTemplate::standard: return "fileTemplate.standard.hint";
        case FileAccessTemplate::strict: return "fileTemplate.strict.hint";
        case FileAccessTemplate::isolated: return "fileTemplate.isolated.hint";
    }
    return "fileTemplate.standard.hint";
}

// Keys for confirming a template, one for each, so every confirmation can be worded for its
// template.
std::string_view confirmationMessage(FileAccessTemplate fileTemplate) {
    switch (fileTemplate) {
        case FileAccessTemplate::broad: return "fileTemplate.broad.confirm";
        case FileAccessTemplate::standard: return "fileTemplate.standard.confirm";
        case FileAccessTemplate::strict: return "fileTemplate.strict.confirm";
        case FileAccessTemplate::isolated: return "fileTemplate.isolated.confirm";
    }
    return "fileTemplate.standard.confirm";
}

// Broad and isolated reuse a file permission's title, so broad gives "filePermission.readWrite";
// the other two have chip keys of their own. All four results are keys to be localized.
std::string_view chipText(FileAccessTemplate fileTemplate) {
    // Each template says what sets it apart: three of them leave reading and writing open by default.
    switch (fileTemplate) {
        case FileAccessTemplate::broad: return title(FilePermission::readWrite);
        case FileAccessTemplate::standard: return "fileTemplate.standard.chip";
        case FileAccessTemplate::strict: return "fileTemplate.strict.chip";
        case FileAccessTemplate::isolated: return title(FilePermission::noAccess);
    }
    return title(FilePermission::readWrite);
}

// Strict gets custom and only isolated gets block, so the looks do not form a scale from mild to
// severe.
SemanticStatus status(FileAccessTemplate fileTemplate) {
    switch (fileTemplate) {
        case FileAccessTemplate::broad: return SemanticStatus::allow;
        case FileAccessTemplate::standard: return SemanticStatus::ask;
        case FileAccessTemplate::isolated: return SemanticStatus::block;
        case FileAccessTemplate::strict: return SemanticStatus::custom;
    }
    return SemanticStatus::custom;
}

// Values that read the same in every language are verbatim; the local network alone is a key to
// translate. `summary` relies on that difference. Each `as<>` result is dereferenced unchecked, so
// the type asked for must match the case it stands under.
LocalizedText displayText(const HostMatcher& host) {
    switch (host.kind()) {
        case HostMatcher::Case::domain: return LocalizedText::verbatim(host.as<HostMatcher::Domain>()->name.displayName());
        case HostMatcher::Case::address:
            return LocalizedText::verbatim(host.as<HostMatcher::Address>()->address.description());
        case HostMatcher::Case::range: return LocalizedText::verbatim(host.as<HostMatcher::Range>()->network.description());
        // The stars show that the text may stand anywhere: the keyword "ads" becomes "*ads*".
        case HostMatcher::Case::keyword: return LocalizedText::verbatim("*" + host.as<HostMatcher::Keyword>()->text + "*");
        case HostMatcher::Case::any: return LocalizedText::verbatim("*");
        case HostMatcher::Case::localNetwork: return LocalizedText(std::string(kindTitle(HostMatcher::Case::localNetwork)));
    }
    return LocalizedText::verbatim("*");
}

// No value means any port, which lets callers leave the port out instead of showing a placeholder.
std::optional<std::string> displayText(const PortMatcher& port) {
    switch (port.kind) {
        case PortMatcher::Case::any: return std::nullopt;
        case PortMatcher::Case::single: return std::to_string(port.port());
        case PortMatcher::Case::range:
            // Joined by an en dash, written as its UTF-8 bytes: 8000 and 8010 give "8000–8010".
            return std::to_string(port.lowerBound) + "\xE2\x80\x93" + std::to_string(port.upperBound);
    }
    return std::nullopt;
}

// Host and port on one line; a rule for any port shows the host alone.
LocalizedText summary(const NetworkRule& rule) {
    LocalizedText host = displayText(rule.host);
    const std::optional<std::string> port = displayText(rule.port);
    if (!port) return host;
    // With nothing to translate the parts can be joined at once: "example.com" and "443" give
    // "example.com:443". A key must not be joined this way, as the result would no longer be found
    // in the translations.
    if (host.isVerbatim()) return LocalizedText::verbatim(host.key() + ":" + *port);
    // The localised host name and the port, joined when the text is shown.
    return LocalizedText::composed("%1:%2", {nested(std::move(host)), *port});
}

// No text for a rule that doesn't expire, a fixed one once the time is up, otherwise the time
// left. `now` is passed in, so the text is right only for that moment and has to be asked for
// again as time passes.
std::optional<LocalizedText> remainingText(const NetworkRule& rule, Date now) {
    if (!rule.expiresAt) return std::nullopt;
    const double remaining = rule.expiresAt->timeIntervalSince(now);
    // The exact moment of expiry already counts as expired, so everything below works with a
    // positive time.
    if (remaining <= 0) return LocalizedText("network.rule.expired");
    // Raised to at least a minute so that the last seconds do not read as 0 minutes: 20 seconds
    // left give 60, shown as 1 minute. Fractions are dropped, so the time is not overstated beyond
    // that.
    const auto seconds = static_cast<std::int64_t>(std::floor(std::max(remaining, 60.0)));
    LocalizedText duration;
    // Below an hour only minutes are shown: 3599 seconds give 59, while 3600 go to the other
    // branch as 1 hour.
    if (remaining < 3600) {
        duration = LocalizedText("duration.minutes %lld", {seconds / 60});
    } else {
        // 5430 seconds give 1 hour and, from the remaining 1830, 30 minutes; the odd 30 seconds
        // are dropped. 7200 leave no minutes and use the text with hours alone.
        const std::int64_t hours = seconds / 3600;
        const std::int64_t minutes = (seconds % 3600) / 60;
        duration = minutes == 0 ? LocalizedText("duration.hours %lld", {hours})
                                : LocalizedText("duration.hoursMinutes %lld %lld", {hours, minutes});
    }
    // The duration goes in as nested localized text, so it is translated with the sentence around
    // it instead of being fixed here.
    return LocalizedText("network.rule.expires %@", {nested(std::move(duration))});
}

// Shortens a path inside the home directory to start with "~". Trailing slashes are taken off the
// home directory first, so "/home/u/" and "/home/u" both turn "/home/u/docs" into "~/docs", and
// the home directory itself into "~". This is plain text comparison; nothing is looked up on disk.
std::string displayPath(std::string_view path, std::string_view homeDirectory) {
    while (homeDirectory.size() > 1 && homeDirectory.back() == '/') homeDirectory.remove_suffix(1);
    // An empty home directory is a prefix of every path, and "/" of every absolute one, so neither
    // may be shortened.
    if (homeDirectory.empty() || homeDirectory == "/" || !path.starts_with(homeDirectory)) return std::string(path);
    const std::string_view rest = path.substr(homeDirectory.size());
    // The match has to end at a path separator: with home "/home/u", the path "/home/user2" also
    // starts with it but leaves "ser2", and is returned unchanged.
    if (!rest.empty() && rest.front() != '/') return std::string(path);
    return "~" + std::string(rest);
}

}  // namespace harrowmet
