#pragma once

#include <sys/types.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CodeSigning/ExecutableIdentity.h"

namespace harrowmet {

/// Turns a location on disk into what the application registry stores about an application. On this
/// system applications are named by desktop entries ("<id>.desktop" in the XDG data folders); a
/// program outside any entry is an ELF executable known by its path.
///
/// An identity rests only on facts a process cannot forge:
/// - a system entry (in a system applications folder, owned by root, closed to group and others, in
///   folders likewise) lends its identifier only to an executable that is itself root-owned and closed;
/// - a user entry (in the user's own applications folder, owned by the user) lends its identifier only
///   to an executable under the user's home, owned by the user, and never an identifier that a system
///   entry already provides;
/// - any other entry lends nothing: the inspection is that of its executable (a path identity, or
///   the product's own signing identity for the product's installed binaries).
/// The inspector keeps no state besides its environment; calls may come from any thread.
class AppBundleInspector {
public:
    struct Identity {
        /// The entry's identifier, the product's signing identifier, or the executable's path.
        std::string bundleIdentifier;
        std::optional<std::string> teamIdentifier;
        std::optional<std::string> signingIdentifier;
        friend bool operator==(const Identity&, const Identity&) = default;
    };

    struct Result {
        Identity identity;
        std::string displayName;
        /// The inspected entry's path as given, or the executable's canonical path.
        std::string path;
        bool isSigned = false;
        friend bool operator==(const Result&, const Result&) = default;
    };

    class InspectionError : public std::exception {
    public:
        enum class Case { notABundle, missingBundleIdentifier };
        /// `path` is what was inspected; the description names it.
        InspectionError(Case kind, const std::string& path);
        Case kind() const { return kind_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        Case kind_;
        std::string description_;
    };

    /// Where applications live and who the user is.
    struct Environment {
        /// "<dir>/applications" for each absolute folder of $XDG_DATA_DIRS (default /usr/local/share,
        /// /usr/share), in order.
        std::vector<std::string> systemApplicationFolders;
        /// "$XDG_DATA_HOME/applications" (default ~/.local/share/applications).
        std::string userApplicationFolder;
        std::string homeDirectory;
        /// $PATH, for Exec lines that name a bare program.
        std::string searchPath;
        /// The messages locale ($LC_ALL, $LC_MESSAGES, $LANG; empty for C and POSIX).
        std::string locale;
        uid_t userID = 0;
        /// Owner of trusted system files: root. Tests name their own user.
        uid_t systemOwner = 0;

        static Environment current();
    };

    /// The icon name of an application without one of its own.
    static constexpr std::string_view genericIconName = "application-x-executable";

    AppBundleInspector(Environment environment, std::shared_ptr<ExecutableIdentitySource> code);

    /// An entry when the path ends in ".desktop" and a desktop entry can be read there, otherwise an
    /// executable. Throws InspectionError: missingBundleIdentifier for an entry without a usable
    /// identifier, notABundle for anything that is neither an entry naming an executable nor an
    /// executable ELF file.
    Result inspect(const std::string& path) const;

    /// The entries of the applications folders (system folders first, then the user's), not hidden
    /// (no dot files, no "Hidden=true"), sorted stably by file name without regard to case.
    static std::vector<std::string> installedApplicationURLs(const Environment& environment);
    std::vector<std::string> installedApplicationURLs() const { return installedApplicationURLs(environment_); }

    /// The entry file that provides a desktop identifier, by the XDG order (the user's folder first);
    /// none for text that is not an identifier or an identifier nobody provides.
    std::optional<std::string> locate(std::string_view desktopIdentifier) const;

    /// Whether the path is operating-system code: a system entry whose executable is, or an executable
    /// the code identity source calls platform code. Never throws.
    bool isPlatformCode(const std::string& path) const;

    /// The entry's icon name, the generic one for an executable or an entry without one; none when
    /// nothing is at the path.
    std::optional<std::string> iconName(const std::string& path) const;

    /// Whether the file starts with the ELF magic (exactly 4 bytes 7F 'E' 'L' 'F' read).
    static bool isELF(const std::string& path);

    const Environment& environment() const { return environment_; }

private:

    Result inspectExecutable(const std::string& path) const;
    std::optional<std::string> resolveProgram(const std::string& program) const;
    std::string desktopIdentifier(const std::string& canonicalEntryPath) const;
    bool lendsIdentifier(const std::string& canonicalEntryPath, const std::string& identifier,
                         const std::string& canonicalExecutable) const;

    Environment environment_;
    std::shared_ptr<ExecutableIdentitySource> code_;
};

}  // namespace harrowmet
