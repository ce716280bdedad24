#include "FirewallCore/Presets/FileAccessTemplates.h"

#include <string>

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/Support/Uuid.h"

namespace harrowmet {

const std::array<std::string_view, 6> FileAccessTemplates::sensitiveRelativePaths = {
    ".ssh", ".gnupg", ".aws", ".kube", "Library/Keychains", "Library/Cookies",
};
const std::array<std::string_view, 7> FileAccessTemplates::personalRelativePaths = {
    "Desktop", "Documents", "Downloads", "Pictures", "Movies", "Music", "Library/Mobile Documents",
};

namespace {

/// A per-application place: the folder it must stay in, and the text around the bundle identifier.
struct ContainerPattern {
    std::string_view folder;
    std::string_view suffix;
};

constexpr ContainerPattern containerPatterns[] = {
    {"Library/Application Support", ""},
    {"Library/Caches", ""},
    {"Library/Containers", ""},
    {"Library/Preferences", ".plist"},
    {"Library/Saved Application State", ".savedState"},
    {"Library/WebKit", ""},
    {"Library/HTTPStorages", ""},
};

std::vector<FileRule> rulesOn(const std::vector<FilePath>& paths, const FileAccessGrant& grant) {
    std::vector<FileRule> rules;
    rules.reserve(paths.size());
    for (const FilePath& path : paths) rules.emplace_back(Uuid::random(), path, true, grant);
    return rules;
}

bool samePlace(const FileRule& a, const FileRule& b) {
    return a.includesSubpaths == b.includesSubpaths && a.path == b.path;
}

}  // namespace

std::vector<FilePath> FileAccessTemplates::sensitiveLocations() const {
    std::vector<FilePath> out;
    out.reserve(sensitiveRelativePaths.size());
    for (std::string_view text : sensitiveRelativePaths) out.push_back(homeDirectory_.appending(text));
    return out;
}

std::vector<FilePath> FileAccessTemplates::personalFolders() const {
    std::vector<FilePath> out;
    out.reserve(personalRelativePaths.size());
    for (std::string_view text : personalRelativePaths) out.push_back(homeDirectory_.appending(text));
    return out;
}

std::vector<FilePath> FileAccessTemplates::containerLocations(const AppIdentity& for_) const {
    const std::string& bundle = for_.bundleIdentifier();
    std::vector<FilePath> out;
    out.reserve(std::size(containerPatterns));
    for (const ContainerPattern& pattern : containerPatterns) {
        const FilePath folder = homeDirectory_.appending(pattern.folder);
        std::string text;
        text.reserve(bundle.size() + pattern.suffix.size() + 1);
        text += '/';
        text += bundle;
        text += pattern.suffix;
        FilePath location = folder.appending(text);
        // The identifier is outside input: "..", "." or "../x" would resolve to the folder itself or
        // somewhere above it, handing the application far more than its own place. Such a place is
        // left out. (Components compare as written, so "../caches/x" does not count as inside.)
        if (location.depth() > folder.depth() && folder.contains(location, FilePathMatchingOptions::caseSensitive))
            out.push_back(std::move(location));
    }
    return out;
}

std::vector<FileRule> FileAccessTemplates::sensitiveProtectionRules() const {
    return rulesOn(sensitiveLocations(), FileAccessGrant::noAccess);
}

std::vector<FileRule> FileAccessTemplates::sensitiveAskRules() const {
    return rulesOn(sensitiveLocations(), FileAccessGrant::ask);
}

OwnFilePolicy FileAccessTemplates::broad() const { return OwnFilePolicy(FileAccessGrant::fullAccess, {}, true); }

OwnFilePolicy FileAccessTemplates::standard() const {
    return OwnFilePolicy(FileAccessGrant::fullAccess, sensitiveAskRules(), true);
}

OwnFilePolicy FileAccessTemplates::strict() const {
    std::vector<FileRule> rules = sensitiveProtectionRules();
    std::vector<FileRule> personal = rulesOn(personalFolders(), FileAccessGrant::askExceptExecute);
    rules.insert(rules.end(), std::make_move_iterator(personal.begin()), std::make_move_iterator(personal.end()));
    return OwnFilePolicy(FileAccessGrant::fullAccess, std::move(rules), true);
}

OwnFilePolicy FileAccessTemplates::isolated(const AppIdentity& for_) const {
    return OwnFilePolicy(FileAccessGrant::noAccess, rulesOn(containerLocations(for_), FileAccessGrant::fullAccess),
                         false);
}

OwnFilePolicy FileAccessTemplates::policy(FileAccessTemplate for_, const AppIdentity& app) const {
    switch (for_) {
        case FileAccessTemplate::broad: return broad();
        case FileAccessTemplate::standard: return standard();
        case FileAccessTemplate::strict: return strict();
        case FileAccessTemplate::isolated: return isolated(app);
    }
    return broad();
}

std::optional<FileAccessTemplate> FileAccessTemplates::templateMatching(const OwnFilePolicy& policy,
                                                                        const AppIdentity& app) const {
    // Most specific first: strict holds standard's places, and every policy includes broad's rules.
    constexpr FileAccessTemplate order[] = {FileAccessTemplate::isolated, FileAccessTemplate::strict,
                                            FileAccessTemplate::standard, FileAccessTemplate::broad};
    for (FileAccessTemplate candidate : order) {
        const OwnFilePolicy base = this->policy(candidate, app);
        if (policy.defaultGrant != base.defaultGrant) continue;
        if (policy.includesGlobalRules != base.includesGlobalRules) continue;
        if (!policy.includesAllRuleConfigurations(base)) continue;
        if (candidate == FileAccessTemplate::broad && !policy.rules.empty()) continue;
        return candidate;
    }
    return std::nullopt;
}

OwnFilePolicy FileAccessTemplates::applying(FileAccessTemplate template_, const std::optional<OwnFilePolicy>& to,
                                            const AppIdentity& app) const {
    OwnFilePolicy base = policy(template_, app);
    if (!to || template_ == FileAccessTemplate::isolated) return base;

    // A current rule that coincides in place and reach with any template's rule belongs to the
    // template, not to the user: it is replaced, whichever template it came from.
    std::vector<FileRule> templateRules;
    for (FileAccessTemplate t : fileAccessTemplateAllCases) {
        OwnFilePolicy p = policy(t, app);
        templateRules.insert(templateRules.end(), std::make_move_iterator(p.rules.begin()),
                             std::make_move_iterator(p.rules.end()));
    }
    for (const FileRule& rule : to->rules) {
        bool belongsToTemplate = false;
        for (const FileRule& t : templateRules) {
            if (samePlace(rule, t)) {
                belongsToTemplate = true;
                break;
            }
        }
        if (!belongsToTemplate) base.rules.push_back(rule);
    }
    return base;
}

}  // namespace harrowmet
