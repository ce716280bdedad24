#pragma once

#include <optional>
#include <string>

#include "FirewallCore/File/FilePath.h"

namespace harrowmet {

/// Where a program comes from on this system: the Debian package that installed it, a Flatpak or Snap
/// application, or none of these. Said in the window where a signature would be on other systems.
struct ProgramOrigin {
    enum class Kind { debianPackage, flatpak, snap, notFromPackage };

    Kind kind = Kind::notFromPackage;
    /// The package, the Flatpak application id or the snap's name; empty for notFromPackage.
    std::string name;

    /// The Flatpak or Snap application a path lies in (…/flatpak/app/<id>/…, /snap/<name>/…,
    /// /var/lib/snapd/snap/<name>/…), judged from the path alone; none for any other path.
    static std::optional<ProgramOrigin> sandboxedApplication(const FilePath& path);
    /// The origin of a program at `path`: a sandboxed application, else the package `owner` names
    /// (the package whose file list holds the path), else not from a package.
    static ProgramOrigin of(const FilePath& path, const std::optional<std::string>& owner);

    friend bool operator==(const ProgramOrigin&, const ProgramOrigin&) = default;
};

}  // namespace harrowmet
