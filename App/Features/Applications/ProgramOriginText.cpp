/*
 * Words a program's origin for display and wraps the shared origin lookup in a hook of plain
 * callbacks. Each callback holds its own shared pointer, so the lookup lives as long as any copy
 * of them.
 */
#include "Features/Applications/ProgramOriginText.h"

#include "Application/Services/ProgramOrigins.h"
#include "Features/Applications/ApplicationsServices.h"
#include "Storage/Models/AppRecord.h"

namespace harrowmet {

LocalizedText originText(const ProgramOrigin& origin) {
    switch (origin.kind) {
        case ProgramOrigin::Kind::debianPackage: return LocalizedText("appDetail.origin.package %@", {origin.name});
        case ProgramOrigin::Kind::flatpak: return LocalizedText("appDetail.origin.flatpak %@", {origin.name});
        case ProgramOrigin::Kind::snap: return LocalizedText("appDetail.origin.snap %@", {origin.name});
        case ProgramOrigin::Kind::notFromPackage: return LocalizedText("appDetail.origin.none");
    }
    // Catches a value outside the enumerators and words it as not from a package.
    return LocalizedText("appDetail.origin.none");
}

ProgramOriginHook programOriginHook(std::shared_ptr<ProgramOrigins> origins) {
    if (!origins) return {};
    ProgramOriginHook hook;
    hook.origin = [origins](const AppRecord& record) -> std::optional<ProgramOrigin> {
        // The record's location (the desktop entry or the executable), else the path the identity is.
        std::optional<std::string> path = record.path;
        // A record without a path whose identity is the executable path, say /usr/bin/curl, is
        // looked up by that path. Any other identity without a path gives no origin.
        if (!path && record.identity().isExecutablePathIdentity()) path = record.identity().bundleIdentifier();
        if (!path) return std::nullopt;
        return origins->origin(*path);
    };
    hook.observe = [origins](std::function<void()> observer) { return origins->observe(std::move(observer)); };
    return hook;
}

}  // namespace harrowmet
