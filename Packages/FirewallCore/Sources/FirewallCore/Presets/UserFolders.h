#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirewallCore/File/FilePath.h"

namespace harrowmet {

/// The folders of one user as the XDG conventions name them: the base folders where programs keep
/// their configuration, data, caches and state, and the user folders for documents and media
/// (desktop, documents, downloads, music, pictures, videos), which xdg-user-dirs may have moved.
struct UserFolders {
    FilePath configHome;
    FilePath dataHome;
    FilePath cacheHome;
    FilePath stateHome;
    /// In the order desktop, documents, download, music, pictures, videos; a folder the user turned
    /// off (set to the home folder itself) or set to something that would cover the home folder is
    /// left out.
    std::vector<FilePath> personal;

    /// The names xdg-user-dirs reads, in the order of `personal`.
    static const std::array<std::string_view, 6> userDirectoryKeys;
    /// Their usual folders below the home folder, used where the user set none.
    static const std::array<std::string_view, 6> defaultUserDirectories;

    /// ~/.config, ~/.local/share, ~/.cache, ~/.local/state and the usual user folder names.
    static UserFolders defaults(const FilePath& home);
    /// The base folders from $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME and $XDG_STATE_HOME where
    /// they hold an absolute path, and the user folders from the text of `user-dirs.dirs` where it sets
    /// them; the defaults elsewhere. `environment` answers one variable or nothing.
    static UserFolders reading(const FilePath& home,
                               const std::function<std::optional<std::string>(std::string_view)>& environment,
                               std::optional<std::string_view> userDirsText);

    /// `reading` this process's environment and the user's `$XDG_CONFIG_HOME/user-dirs.dirs` (a file
    /// that cannot be read counts as absent).
    static UserFolders current(const FilePath& home);

    friend bool operator==(const UserFolders&, const UserFolders&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::UserFolders> {
    std::size_t operator()(const harrowmet::UserFolders& f) const noexcept;
};
