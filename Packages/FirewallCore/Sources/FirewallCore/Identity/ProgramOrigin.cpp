#include "FirewallCore/Identity/ProgramOrigin.h"

#include <vector>

namespace harrowmet {

namespace {

/// A component usable as a name: not empty, not "." or "..".
bool isName(const std::string& component) { return !component.empty() && component != "." && component != ".."; }

}  // namespace

std::optional<ProgramOrigin> ProgramOrigin::sandboxedApplication(const FilePath& path) {
    const std::vector<std::string>& c = path.components();
    // /snap/<name>/<revision>/… and, where /snap is not at the root, /var/lib/snapd/snap/<name>/….
    if (c.size() >= 3 && c[0] == "snap" && c[1] != "bin" && isName(c[1])) return ProgramOrigin{Kind::snap, c[1]};
    if (c.size() >= 6 && c[0] == "var" && c[1] == "lib" && c[2] == "snapd" && c[3] == "snap" && isName(c[4]))
        return ProgramOrigin{Kind::snap, c[4]};
    // The system's and each user's installations: <…>/flatpak/app/<id>/<arch>/<branch>/….
    for (std::size_t i = 0; i + 2 < c.size(); ++i)
        if (c[i] == "flatpak" && c[i + 1] == "app" && isName(c[i + 2])) return ProgramOrigin{Kind::flatpak, c[i + 2]};
    return std::nullopt;
}

ProgramOrigin ProgramOrigin::of(const FilePath& path, const std::optional<std::string>& owner) {
    if (std::optional<ProgramOrigin> sandboxed = sandboxedApplication(path)) return *sandboxed;
    if (owner && !owner->empty()) return ProgramOrigin{Kind::debianPackage, *owner};
    return ProgramOrigin{};
}

}  // namespace harrowmet
