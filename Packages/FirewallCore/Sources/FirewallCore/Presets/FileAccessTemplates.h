#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/File/OwnFilePolicy.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Presets/FileAccessTemplate.h"

namespace harrowmet {

/// The ready-made own file policies of one user, built from the home directory. Every rule of a
/// template covers its subpaths, has no note and gets a fresh identifier each time it is produced.
class FileAccessTemplates {
public:
    explicit FileAccessTemplates(FilePath homeDirectory) : homeDirectory_(std::move(homeDirectory)) {}

    const FilePath& homeDirectory() const { return homeDirectory_; }

    /// Texts relative to the home directory, in this order.
    static const std::array<std::string_view, 6> sensitiveRelativePaths;
    static const std::array<std::string_view, 7> personalRelativePaths;

    std::vector<FilePath> sensitiveLocations() const;
    std::vector<FilePath> personalFolders() const;
    /// The application's own places (support, caches, container, preferences, saved state, WebKit,
    /// HTTP storage), in that order. The bundle identifier comes from outside (bundle metadata, an
    /// imported document): a place that would not lie strictly inside its folder (an identifier such
    /// as ".", ".." or "../x") is left out rather than widened, so the list may be shorter.
    std::vector<FilePath> containerLocations(const AppIdentity& for_) const;

    /// One `noAccess` rule per sensitive location.
    std::vector<FileRule> sensitiveProtectionRules() const;
    /// One `ask` rule per sensitive location.
    std::vector<FileRule> sensitiveAskRules() const;

    /// fullAccess, no rules, global rules included.
    OwnFilePolicy broad() const;
    /// fullAccess, the sensitive ask rules, global rules included.
    OwnFilePolicy standard() const;
    /// fullAccess, the sensitive protection rules then askExceptExecute on every personal folder,
    /// global rules included.
    OwnFilePolicy strict() const;
    /// noAccess, fullAccess on each of the application's own places, global rules excluded.
    OwnFilePolicy isolated(const AppIdentity& for_) const;

    /// The template's policy (`isolated` for that application).
    OwnFilePolicy policy(FileAccessTemplate for_, const AppIdentity& app) const;
    /// The most specific template the policy corresponds to (isolated, strict, standard, broad);
    /// absent for a custom policy.
    std::optional<FileAccessTemplate> templateMatching(const OwnFilePolicy& policy, const AppIdentity& app) const;
    /// The template's policy followed by the current rules that belong to no template (same path
    /// and subpath flag as none of the four templates' rules); an isolated application keeps none.
    OwnFilePolicy applying(FileAccessTemplate template_, const std::optional<OwnFilePolicy>& to,
                           const AppIdentity& app) const;

    friend bool operator==(const FileAccessTemplates&, const FileAccessTemplates&) = default;

private:
    FilePath homeDirectory_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::FileAccessTemplates> {
    std::size_t operator()(const harrowmet::FileAccessTemplates& t) const noexcept {
        return std::hash<harrowmet::FilePath>{}(t.homeDirectory());
    }
};
