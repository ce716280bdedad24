#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FirewallCore/Identity/ProgramOrigin.h"
#include "Platform/Concurrency/Subscription.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

class AppRecord;
class ProgramOrigins;

inline constexpr std::array<ProgramOrigin::Kind, 4> programOriginKindAllCases = {
    ProgramOrigin::Kind::debianPackage, ProgramOrigin::Kind::flatpak, ProgramOrigin::Kind::snap,
    ProgramOrigin::Kind::notFromPackage};

/// "Debian package curl", "Flatpak org.gnome.Maps", "Snap firefox" or "Not from a package": said
/// where other systems show a signature, on every screen that names a program.
LocalizedText originText(const ProgramOrigin& origin);

/// Where the programs the screens name come from. Finding a Debian package reads all of dpkg's
/// lists, so the answer comes later: `origin` answers none until it is known (asking starts the
/// lookup off the main thread) and `observe` is told each time a lookup finished. Empty: nothing is
/// said. Main thread only.
struct ProgramOriginLookup {
    std::function<std::optional<ProgramOrigin>(const std::string& path)> origin{};
    std::function<Subscription(std::function<void()>)> observe{};

    /// None for a path that is not absolute: only a program's own path says where it comes from.
    std::optional<ProgramOrigin> of(const std::optional<std::string>& path) const;
    /// A registered application's: its location (the desktop entry or the executable), else the
    /// path its identity is; none for an application known by neither.
    std::optional<ProgramOrigin> of(const AppRecord& record) const;
    /// Subscribes `observer` when anything can change; an empty subscription otherwise.
    Subscription subscribe(std::function<void()> observer) const;
};

/// The lookup over the window's cache of program origins; none: the empty lookup.
ProgramOriginLookup programOriginLookup(std::shared_ptr<ProgramOrigins> origins);

}  // namespace harrowmet
