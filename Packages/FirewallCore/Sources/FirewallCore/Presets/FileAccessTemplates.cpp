/*
 * Builds file policies from one user's home and XDG folders, and works back from a policy to the
 * template it fits. Paths become rules: the location methods yield path lists, a helper turns each
 * list into rules with one grant, and the template methods join those rules with a default grant.
 * Matching and applying rebuild the templates through the same dispatch, so a change to a location
 * list also changes which existing policies are still recognised. Apart from constant tables the
 * methods share only the two folder members, which they read and do not change.
 */
#include "FirewallCore/Presets/FileAccessTemplates.h"

#include <string>

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/Support/Uuid.h"

namespace harrowmet {

const std::array<std::string_view, 6> FileAccessTemplates::sensitiveRelativePaths = {
    ".ssh", ".gnupg", ".aws", ".kube", ".password-store", ".mozilla",
};
const std::array<std::string_view, 2> FileAccessTemplates::sensitiveConfigRelativePaths = {
    "chromium", "google-chrome",
};
const std::array<std::string_view, 1> FileAccessTemplates::sensitiveDataRelativePaths = {"keyrings"};

const FileAccessGrant FileAccessTemplates::strictDefaultGrant{FileOperationSet::read | FileOperationSet::execute,
                                                              FileOperationSet::none};

namespace {

// Keeps the order of the paths; an empty list gives no rules. Because identifiers are random, two
// builds of one template differ in them, so comparisons have to go by place or configuration.
std::vector<FileRule> rulesOn(const std::vector<FilePath>& paths, const FileAccessGrant& grant) {
    std::vector<FileRule> rules;
    rules.reserve(paths.size());
    for (const FilePath& path : paths) rules.emplace_back(Uuid::random(), path, true, grant);
    return rules;
}

void append(std::vector<FileRule>& to, std::vector<FileRule> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Ignores grant and identifier: a rule whose grant was edited still counts as being in the same
// place.
bool samePlace(const FileRule& a, const FileRule& b) {
    return a.includesSubpaths == b.includesSubpaths && a.path == b.path;
}

}  // namespace

// Gives nine paths in a fixed order: six below the home directory, two below configHome and one
// below dataHome.
std::vector<FilePath> FileAccessTemplates::sensitiveLocations() const {
    std::vector<FilePath> out;
    out.reserve(sensitiveRelativePaths.size() + sensitiveConfigRelativePaths.size() + sensitiveDataRelativePaths.size());
    for (std::string_view text : sensitiveRelativePaths) out.push_back(homeDirectory_.appending(text));
    for (std::string_view text : sensitiveConfigRelativePaths) out.push_back(folders_.configHome.appending(text));
    for (std::string_view text : sensitiveDataRelativePaths) out.push_back(folders_.dataHome.appending(text));
    return out;
}

std::vector<FilePath> FileAccessTemplates::personalFolders() const { return folders_.personal; }

std::optional<std::string> FileAccessTemplates::placeName(const AppIdentity& of) {
    std::string name;
    // An identity of /opt/tool/run gives "run"; a path without a last component gives no name.
    if (of.isExecutablePathIdentity()) {
        std::optional<std::string> last = FilePath(of.bundleIdentifier()).lastComponent();
        if (!last) return std::nullopt;
        name = std::move(*last);
    } else {
        name = of.bundleIdentifier();
    }
    // The identifier comes from outside (a desktop entry, an imported document): "..", "." or "a/b"
    // would name the folder itself, a folder above it or one of another program.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    return name;
}

std::vector<FilePath> FileAccessTemplates::containerLocations(const AppIdentity& for_) const {
    const std::optional<std::string> name = placeName(for_);
    // Without a name there is nothing to append, so strict and isolated add no full-access rule
    // for such an application.
    if (!name) return {};
    std::vector<FilePath> candidates;
    for (const FilePath* base : {&folders_.configHome, &folders_.dataHome, &folders_.cacheHome, &folders_.stateHome})
        candidates.push_back(base->appending(*name));
    if (!for_.isExecutablePathIdentity()) candidates.push_back(homeDirectory_.appending(".var/app").appending(*name));

    const std::vector<FilePath> sensitive = sensitiveLocations();
    std::vector<FilePath> out;
    out.reserve(candidates.size());
    // The test runs both ways because full access on a parent would open a sensitive folder just
    // as access inside it would. With the usual folders, the identifier google-chrome loses its
    // place below configHome but keeps the one below cacheHome.
    for (FilePath& place : candidates) {
        bool touchesSensitive = false;
        for (const FilePath& s : sensitive)
            touchesSensitive = touchesSensitive || s.contains(place, FilePathMatchingOptions::caseSensitive) ||
                               place.contains(s, FilePathMatchingOptions::caseSensitive);
        if (!touchesSensitive) out.push_back(std::move(place));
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

// The application's own places have already been cleared of any overlap with sensitive locations,
// so their full access cannot reopen a place that the protection rules close.
OwnFilePolicy FileAccessTemplates::strict(const AppIdentity& for_) const {
    std::vector<FileRule> rules = sensitiveProtectionRules();
    append(rules, rulesOn(personalFolders(), FileAccessGrant::askExceptExecute));
    append(rules, rulesOn(containerLocations(for_), FileAccessGrant::fullAccess));
    return OwnFilePolicy(strictDefaultGrant, std::move(rules), true);
}

OwnFilePolicy FileAccessTemplates::isolated(const AppIdentity& for_) const {
    return OwnFilePolicy(FileAccessGrant::noAccess, rulesOn(containerLocations(for_), FileAccessGrant::fullAccess),
                         false);
}

OwnFilePolicy FileAccessTemplates::policy(FileAccessTemplate for_, const AppIdentity& app) const {
    switch (for_) {
        case FileAccessTemplate::broad: return broad();
        case FileAccessTemplate::standard: return standard();
        case FileAccessTemplate::strict: return strict(app);
        case FileAccessTemplate::isolated: return isolated(app);
    }
    // Reached only by a value outside the four enumerators.
    return broad();
}

// Rebuilds each candidate for this application and returns the first that fits. Extra rules do not
// prevent a match, except with broad: standard's nine ask rules plus one of the user's still give
// standard. With one of the nine removed the result is absent, since standard then misses a rule
// and broad accepts none.
std::optional<FileAccessTemplate> FileAccessTemplates::templateMatching(const OwnFilePolicy& policy,
                                                                        const AppIdentity& app) const {
    // Most specific first: from the tightest template to broad, whose lack of rules every policy holds.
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
    // All four templates are needed for a switch between them: going from strict to standard, the
    // strict rules on personal folders coincide with none of standard's and would otherwise stay
    // behind as the user's own.
    for (FileAccessTemplate t : fileAccessTemplateAllCases) {
        OwnFilePolicy p = policy(t, app);
        templateRules.insert(templateRules.end(), std::make_move_iterator(p.rules.begin()),
                             std::make_move_iterator(p.rules.end()));
    }
    // Kept rules follow the template's in their former order. A grant the user edited on a
    // template's place is lost here, since grants are not compared.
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
