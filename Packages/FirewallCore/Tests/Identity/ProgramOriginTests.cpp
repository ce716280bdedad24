/*
 * Pins down how a program's origin follows from two inputs, its path and the package name recorded
 * as its owner, if there is one. A path inside an installed snap or flatpak decides first; failing
 * that, a non-empty owner makes it a Debian package, and with neither it is not from a package.
 */
#include <gtest/gtest.h>

#include "FirewallCore/Identity/ProgramOrigin.h"

namespace harrowmet {
namespace {

using Kind = ProgramOrigin::Kind;

TEST(ProgramOrigin, SaysWhereAProgramComesFrom) {
    struct Case {
        const char* path;
        // Absent and empty owners must end alike: "" gives notFromPackage, not a Debian package
        // without a name.
        std::optional<std::string> owner;
        ProgramOrigin expected;
    };
    // The name is the path component after the install root: "/snap/firefox/4173/usr/..." gives
    // "firefox". "/snap/x" has nothing below that component, so it is not inside a snap.
    const Case cases[] = {
        {"/usr/bin/curl", std::string("curl"), {Kind::debianPackage, "curl"}},
        {"/home/alice/bin/tool", std::nullopt, {Kind::notFromPackage, ""}},
        {"/usr/local/bin/tool", std::string(""), {Kind::notFromPackage, ""}},
        {"/snap/firefox/4173/usr/lib/firefox/firefox", std::nullopt, {Kind::snap, "firefox"}},
        {"/var/lib/snapd/snap/firefox/4173/usr/lib/firefox/firefox", std::nullopt, {Kind::snap, "firefox"}},
        {"/var/lib/flatpak/app/org.mozilla.firefox/x86_64/stable/active/files/bin/firefox", std::nullopt,
         {Kind::flatpak, "org.mozilla.firefox"}},
        {"/home/alice/.local/share/flatpak/app/org.gnome.Maps/x86_64/stable/active/files/bin/gnome-maps", std::nullopt,
         {Kind::flatpak, "org.gnome.Maps"}},
        // A sandboxed application's files are the application's, whoever's list names the path.
        {"/snap/core22/1380/usr/bin/python3", std::string("python3"), {Kind::snap, "core22"}},
        // Not inside an application: the snap launchers, a folder named like one.
        {"/snap/bin/firefox", std::string("snapd"), {Kind::debianPackage, "snapd"}},
        {"/snap/x", std::nullopt, {Kind::notFromPackage, ""}},
        {"/var/lib/flatpak/app", std::nullopt, {Kind::notFromPackage, ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(ProgramOrigin::of(FilePath(c.path), c.owner), c.expected) << c.path;
}

}  // namespace
}  // namespace harrowmet
