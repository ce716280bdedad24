#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/File/OwnFilePolicy.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Presets/FileAccessTemplate.h"
#include "FirewallCore/Presets/UserFolders.h"

namespace harrowmet {

/// The ready-made own file policies of one user, built from the home directory and the user's XDG
/// folders. Every rule of a template covers its subpaths, has no note and gets a fresh identifier
/// each time it is produced.
class FileAccessTemplates {
public:
    /// The usual XDG folders below the home directory.
    explicit FileAccessTemplates(FilePath homeDirectory)
        : homeDirectory_(std::move(homeDirectory)), folders_(UserFolders::defaults(homeDirectory_)) {}
    FileAccessTemplates(FilePath homeDirectory, UserFolders folders)
        : homeDirectory_(std::move(homeDirectory)), folders_(std::move(folders)) {}

    const FilePath& homeDirectory() const { return homeDirectory_; }
    const UserFolders& folders() const { return folders_; }

    /// Where keys, passwords and browser profiles live, relative to the home directory, to
    /// $XDG_CONFIG_HOME and to $XDG_DATA_HOME; in this order.
    static const std::array<std::string_view, 6> sensitiveRelativePaths;
    static const std::array<std::string_view, 2> sensitiveConfigRelativePaths;
    static const std::array<std::string_view, 1> sensitiveDataRelativePaths;

    std::vector<FilePath> sensitiveLocations() const;
    /// The XDG user folders (desktop, documents, downloads, music, pictures, videos).
    std::vector<FilePath> personalFolders() const;
    /// The name under which a program keeps its own places: the last component of an executable-path
    /// identity, else the application's identifier. None when that is no single plain component
    /// (empty, ".", "..", or holding "/"): such an identity has no place of its own.
    static std::optional<std::string> placeName(const AppIdentity& of);
    /// The application's own places: $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME and
    /// $XDG_STATE_HOME each followed by its place name, then, for an application identifier, its
    /// Flatpak folder ~/.var/app/<id>. A place that is, holds or lies inside a sensitive location is
    /// left out (a program named "keyrings" gets no keyring), so the list may be shorter.
    std::vector<FilePath> containerLocations(const AppIdentity& for_) const;

    /// One `noAccess` rule per sensitive location.
    std::vector<FileRule> sensitiveProtectionRules() const;
    /// One `ask` rule per sensitive location.
    std::vector<FileRule> sensitiveAskRules() const;

    /// What the strict template leaves everywhere it sets nothing: reading and running, no writing.
    static const FileAccessGrant strictDefaultGrant;

    /// fullAccess, no rules, global rules included.
    OwnFilePolicy broad() const;
    /// fullAccess, the sensitive ask rules, global rules included.
    OwnFilePolicy standard() const;
    /// Read and run only, the sensitive protection rules, askExceptExecute on every personal folder,
    /// then fullAccess on each of the application's own places; global rules included.
    OwnFilePolicy strict(const AppIdentity& for_) const;
    /// noAccess, fullAccess on each of the application's own places, global rules excluded. What
    /// every program reads to start stays readable (see RuntimeFiles).
    OwnFilePolicy isolated(const AppIdentity& for_) const;

    /// The template's policy (`strict` and `isolated` for that application).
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
    UserFolders folders_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::FileAccessTemplates> {
    std::size_t operator()(const harrowmet::FileAccessTemplates& t) const noexcept {
        return harrowmet::hashValues(t.homeDirectory(), t.folders());
    }
};
