#pragma once

#include <optional>
#include <string>

#include "FirewallCore/File/FilePath.h"

namespace harrowmet {

/// Finding the application bundle around an executable, from the path alone (no file system).
/// Components are compared exactly, as written.
struct ApplicationBundle {
    /// The outermost component ending in ".app" (and longer than that) on the executable's path.
    static std::optional<FilePath> outermost(const FilePath& containing);
    /// The bundle's last component without a trailing ".app"; "/" for root.
    static std::string name(const FilePath& of);
    /// The executable is <bundle>/Contents/MacOS/<name>.
    static bool isMainExecutable(const FilePath& executable, const FilePath& of);
};

}  // namespace harrowmet
