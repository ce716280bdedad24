/*
 * Turns a program's origin into localised text and looks origins up through two callbacks that may
 * be unset. The record overload of `of` picks a path and leaves the checks to the path overload.
 */
#include "UI/PolicyPresentation/ProgramOriginText.h"

#include "Application/Services/Discovery/ProgramOrigins.h"
#include "Platform/Notifications/NotificationText.h"
#include "Storage/Models/AppRecord.h"

namespace harrowmet {

LocalizedText originText(const ProgramOrigin& origin) {
    // The Flatpak and Snap names come from the program's path, which may hold any bytes.
    const std::string name = notificationText::plain(origin.name);
    switch (origin.kind) {
        case ProgramOrigin::Kind::debianPackage: return LocalizedText("origin.package %@", {name});
        case ProgramOrigin::Kind::flatpak: return LocalizedText("origin.flatpak %@", {name});
        case ProgramOrigin::Kind::snap: return LocalizedText("origin.snap %@", {name});
        case ProgramOrigin::Kind::notFromPackage: return LocalizedText("origin.none");
    }
    // Reached only by a kind that matches no case above.
    return LocalizedText("origin.none");
}

std::optional<ProgramOrigin> ProgramOriginLookup::of(const std::optional<std::string>& path) const {
    // Calling an empty std::function throws, and front() on an empty string is undefined, so both
    // are ruled out first.
    if (!origin || !path || path->empty() || path->front() != '/') return std::nullopt;
    return origin(*path);
}

std::optional<ProgramOrigin> ProgramOriginLookup::of(const AppRecord& record) const {
    // A stored path that yields no origin does not fall back to the identity.
    if (record.path) return of(record.path);
    if (record.identity().isExecutablePathIdentity()) return of(record.identity().bundleIdentifier());
    return std::nullopt;
}

Subscription ProgramOriginLookup::subscribe(std::function<void()> observer) const {
    return observe ? observe(std::move(observer)) : Subscription();
}

ProgramOriginLookup programOriginLookup(std::shared_ptr<ProgramOrigins> origins) {
    if (!origins) return {};
    ProgramOriginLookup lookup;
    // Both callbacks hold a shared_ptr copy, keeping the cache alive as long as the lookup or a
    // copy of it.
    lookup.origin = [origins](const std::string& path) { return origins->origin(path); };
    lookup.observe = [origins](std::function<void()> observer) { return origins->observe(std::move(observer)); };
    return lookup;
}

}  // namespace harrowmet
