/*
 * Works out which identifier, display name and signing facts belong to an application path, using
 * desktop entries, file ownership and the executable identity source. An entry's program is
 * resolved to a canonical path, and the entry's identifier stands only if lendsIdentifier accepts
 * both files; otherwise the report is about the executable itself. The ownership and folder checks
 * compare paths as text, so paths must go through canonical first. isPlatformCode repeats the same
 * resolution, while listing, locating and icon lookup need no ownership check. Results are not
 * cached, so each call looks at the file system again.
 */
#include "Platform/Workspace/AppBundleInspector.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>

#include "Platform/Workspace/DesktopEntry.h"

namespace harrowmet {

namespace {

constexpr std::string_view entrySuffix = ".desktop";
constexpr mode_t groupOrOtherWritable = S_IWGRP | S_IWOTH;

// realpath resolves symbolic links and needs the file to exist, so an empty result can also mean a
// missing or unreachable file.
std::optional<std::string> canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (path.empty() || !::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

// Compares text only, so both paths must already be canonical. The slash check after the prefix
// keeps "/usr/share/applications-old/a" from counting as under "/usr/share/applications"; a folder
// is not under itself.
bool isUnder(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool hasEntrySuffix(std::string_view name) {
    return name.size() >= entrySuffix.size() && name.substr(name.size() - entrySuffix.size()) == entrySuffix;
}

// lstat does not follow links, so a symbolic link fails the regular-file test. Callers pass the
// canonical path to judge the real file.
bool ownedAndClosed(const std::string& path, uid_t owner) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == owner &&
           (status.st_mode & groupOrOtherWritable) == 0;
}

// Every folder above the file is one that only the given owners can change: owned by one of them and
// closed to group and others, or sticky (others may add names but not replace this one).
bool foldersHeldBy(const std::string& path, std::initializer_list<uid_t> owners) {
    // Climbs one folder per pass: "/usr/bin/x" checks "/usr/bin", "/usr" and then "/". A relative
    // path runs out of slashes and is refused.
    std::string folder = path;
    for (;;) {
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos) return false;
        // At the root the slash itself must be kept, or the last folder to check would be an empty
        // string.
        folder.resize(slash == 0 ? 1 : slash);
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
        if (std::find(owners.begin(), owners.end(), status.st_uid) == owners.end()) return false;
        if ((status.st_mode & groupOrOtherWritable) != 0 && (status.st_mode & S_ISVTX) == 0) return false;
        if (folder == "/") return true;
    }
}

// The file type is tested as well because directories carry execute permission too.
bool isExecutableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Paths are any bytes; identities and names hold UTF-8. Each byte that does not begin a valid
// sequence becomes U+FFFD, as the services do for the paths they report.
bool validSequence(std::string_view s) {
    // The caller passes 2 to 4 bytes, exactly the length the lead byte calls for, so the indexes
    // below stay in range.
    const auto b0 = static_cast<unsigned char>(s[0]);
    auto cont = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    if (s.size() == 2) return cont(1);
    if (s.size() == 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F
        // would encode a surrogate; UTF-8 allows neither.
        if (b0 == 0xE0 && b1 < 0xA0) return false;
        if (b0 == 0xED && b1 > 0x9F) return false;
        return cont(1) && cont(2);
    }
    const auto b1 = static_cast<unsigned char>(s[1]);
    // F0 followed by less than 90 is overlong, and F4 followed by more than 8F lies beyond
    // U+10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return false;
    if (b0 == 0xF4 && b1 > 0x8F) return false;
    return cont(1) && cont(2) && cont(3);
}

std::string validUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Length 0 marks bytes that cannot start a sequence: continuation bytes, C0 and C1 (always
        // overlong) and F5 upwards.
        const std::size_t length = c < 0x80                    ? 1
                                   : (c >= 0xC2 && c <= 0xDF) ? 2
                                   : (c >= 0xE0 && c <= 0xEF) ? 3
                                   : (c >= 0xF0 && c <= 0xF4) ? 4
                                                               : 0;
        if (length == 1) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (length > 1 && i + length <= bytes.size() && validSequence(bytes.substr(i, length))) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only one byte is skipped, so decoding resumes at the very next one: E2 82 41 becomes
            // two replacement characters followed by "A".
            ++i;
        }
    }
    return out;
}

// Unset and empty variables come back alike, so callers apply one default to both.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Folds only A to Z and compares unsigned bytes, so the order does not depend on the process
// locale and bytes above 7F sort after ASCII.
bool asciiLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
    });
}

}  // namespace

// The path is converted to valid UTF-8 first, so the text from what() is valid whatever bytes the
// file name holds.
AppBundleInspector::InspectionError::InspectionError(Case kind, const std::string& path) : kind_(kind) {
    description_ = kind_ == Case::notABundle ? "notABundle: " + validUtf8(path) + " is not an application entry or an executable ELF file"
                                             : "missingBundleIdentifier: the application entry " + validUtf8(path) +
                                                   " has no usable identifier";
}

AppBundleInspector::Environment AppBundleInspector::Environment::current() {
    Environment environment;
    environment.userID = ::geteuid();
    environment.systemOwner = 0;
    environment.homeDirectory = environmentValue("HOME");
    // A missing or relative HOME gives way to the password database. If that lookup fails too, the
    // value stays as it was.
    if (environment.homeDirectory.empty() || environment.homeDirectory.front() != '/') {
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        // getpwuid_r also returns 0 when the user has no record, so found must be tested
        // separately.
        if (::getpwuid_r(environment.userID, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
            environment.homeDirectory = found->pw_dir;
    }
    std::string dataHome = environmentValue("XDG_DATA_HOME");
    // A relative data folder is ignored in favour of the default, as the XDG rules ask.
    if (dataHome.empty() || dataHome.front() != '/') dataHome = environment.homeDirectory + "/.local/share";
    environment.userApplicationFolder = dataHome + "/applications";

    std::string dataDirs = environmentValue("XDG_DATA_DIRS");
    if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
    std::size_t start = 0;
    // The bound includes the end of the text so that a trailing colon yields one last empty item,
    // which the absolute-path test drops.
    while (start <= dataDirs.size()) {
        const auto colon = dataDirs.find(':', start);
        std::string folder = dataDirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // With "/opt/share/:share:/usr/share" this adds "/opt/share/applications" and
        // "/usr/share/applications"; the relative item in the middle is skipped.
        if (!folder.empty() && folder.front() == '/') environment.systemApplicationFolders.push_back(folder + "/applications");
        if (colon == std::string::npos) break;
        start = colon + 1;
    }

    environment.searchPath = environmentValue("PATH");
    if (environment.searchPath.empty()) environment.searchPath = "/usr/local/bin:/usr/bin:/bin";

    // The first variable that is not empty decides, even when it selects no translation: LC_ALL=C
    // with LANG=de_DE leaves the locale empty.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string value = environmentValue(name);
        if (value.empty()) continue;
        if (value != "C" && value != "POSIX" && value.rfind("C.", 0) != 0) environment.locale = std::move(value);
        break;
    }
    return environment;
}

AppBundleInspector::AppBundleInspector(Environment environment, std::shared_ptr<ExecutableIdentitySource> code)
    : environment_(std::move(environment)), code_(std::move(code)) {}

bool AppBundleInspector::isELF(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char magic[4];
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until four have arrived, the
    // file ends or an error other than an interruption occurs.
    while (got < sizeof magic) {
        const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

AppBundleInspector::Result AppBundleInspector::inspect(const std::string& path) const {
    const std::string name = lastComponent(path);
    std::optional<DesktopEntry> entry;
    // A file with the suffix that does not parse as an entry is not rejected here; it goes on to
    // be judged as an executable.
    if (hasEntrySuffix(name)) entry = DesktopEntry::read(path);
    if (!entry) return inspectExecutable(path);

    const auto canonicalEntry = canonical(path);
    if (!canonicalEntry) throw InspectionError(InspectionError::Case::notABundle, path);
    // Taken from the canonical path, so an entry reached through a link is named after the link's
    // target.
    const std::string identifier = desktopIdentifier(*canonicalEntry);
    // Tested before the Exec line, so an entry with neither a usable identifier nor a program
    // reports the missing identifier.
    if (identifier.empty()) throw InspectionError(InspectionError::Case::missingBundleIdentifier, path);

    const auto arguments = entry->execArguments();
    if (!arguments) throw InspectionError(InspectionError::Case::notABundle, path);
    // execArguments returns a list only when its first word names a program, so front() has an
    // element.
    const auto executable = resolveProgram(arguments->front());
    if (!executable) throw InspectionError(InspectionError::Case::notABundle, path);

    // An entry that may not speak for its program leaves the program its own identity.
    if (!lendsIdentifier(*canonicalEntry, identifier, *executable)) return inspectExecutable(*executable);

    Result result;
    result.identity.bundleIdentifier = validUtf8(identifier);
    // Signing facts are added only for product code with a signing identifier; the entry's own
    // identifier stays the bundle identifier.
    if (auto code = code_->identityOfFile(*executable); code && code->isProduct() && code->signingIdentifier) {
        result.identity.signingIdentifier = code->signingIdentifier;
        result.identity.teamIdentifier = code->teamIdentifier;
    }
    auto displayName = entry->localizedValue("Name", environment_.locale);
    // Without a Name the file name serves, less its suffix: "notes.desktop" shows as "notes".
    result.displayName = validUtf8(displayName ? *displayName : name.substr(0, name.size() - entrySuffix.size()));
    result.path = path;
    result.isSigned = result.identity.signingIdentifier.has_value();
    return result;
}

AppBundleInspector::Result AppBundleInspector::inspectExecutable(const std::string& path) const {
    // Resolving links first gives one program the same path identity whichever link it was reached
    // through.
    const auto resolved = canonical(path);
    if (!resolved || !isExecutableFile(*resolved) || !isELF(*resolved))
        throw InspectionError(InspectionError::Case::notABundle, path);
    Result result;
    const auto code = code_->identityOfFile(*resolved);
    if (code && code->isProduct() && code->signingIdentifier) {
        // For product code the signing identifier doubles as the bundle identifier; other programs
        // are known by their path below.
        result.identity = Identity{*code->signingIdentifier, code->teamIdentifier, code->signingIdentifier};
    } else {
        result.identity = Identity{validUtf8(*resolved), std::nullopt, std::nullopt};
    }
    result.displayName = validUtf8(lastComponent(*resolved));
    result.path = *resolved;
    result.isSigned = result.identity.signingIdentifier.has_value();
    return result;
}

std::optional<std::string> AppBundleInspector::resolveProgram(const std::string& program) const {
    if (program.find('/') != std::string::npos) {
        // A relative path would depend on whatever folder the launcher happens to run in.
        if (program.front() != '/' || !isExecutableFile(program)) return std::nullopt;
        return canonical(program);
    }
    std::size_t start = 0;
    const std::string& search = environment_.searchPath;
    // For "notes" in "/usr/local/bin:bin:/usr/bin" this tries "/usr/local/bin/notes", skips "bin",
    // then tries "/usr/bin/notes".
    while (start <= search.size()) {
        const auto colon = search.find(':', start);
        const std::string folder = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // Empty and relative entries mean the current folder: never a place to find an application.
        if (!folder.empty() && folder.front() == '/') {
            const std::string candidate = folder + "/" + program;
            // The first executable match ends the search. Its canonical path is returned because
            // the ownership checks need the real file.
            if (isExecutableFile(candidate)) return canonical(candidate);
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

std::string AppBundleInspector::desktopIdentifier(const std::string& canonicalEntryPath) const {
    const std::string name = lastComponent(canonicalEntryPath);
    // An entry outside the applications folders keeps its bare file name as the base of the
    // identifier.
    std::string relative = name;
    std::vector<std::string> folders{environment_.userApplicationFolder};
    folders.insert(folders.end(), environment_.systemApplicationFolders.begin(), environment_.systemApplicationFolders.end());
    for (const auto& folder : folders) {
        const auto resolved = canonical(folder);
        if (resolved && isUnder(canonicalEntryPath, *resolved)) {
            // Subfolders become part of the identifier: "kde/edit.desktop" inside an applications
            // folder gives "kde-edit".
            relative = canonicalEntryPath.substr(resolved->size() + 1);
            std::replace(relative.begin(), relative.end(), '/', '-');
            break;
        }
    }
    if (!hasEntrySuffix(relative)) return {};
    relative.resize(relative.size() - entrySuffix.size());
    // A file called just ".desktop" leaves nothing here. An empty result tells inspect that the
    // entry has no usable identifier.
    if (relative.empty() || relative.front() == '.' || relative.front() == '-') return {};
    return relative;
}

bool AppBundleInspector::lendsIdentifier(const std::string& canonicalEntryPath, const std::string& identifier,
                                         const std::string& canonicalExecutable) const {
    const uid_t system = environment_.systemOwner;
    for (const auto& folder : environment_.systemApplicationFolders) {
        const auto resolved = canonical(folder);
        if (!resolved || !isUnder(canonicalEntryPath, *resolved)) continue;
        // A system folder's verdict is final, with no second try under the user rules. Root is
        // accepted beside the system owner because the climb ends at "/", even when systemOwner is
        // another user.
        return ownedAndClosed(canonicalEntryPath, system) && foldersHeldBy(canonicalEntryPath, {0, system}) &&
               ownedAndClosed(canonicalExecutable, system) && foldersHeldBy(canonicalExecutable, {0, system});
    }

    const auto userFolder = canonical(environment_.userApplicationFolder);
    const auto home = canonical(environment_.homeDirectory);
    // An entry in neither a system folder nor the user's folder lends nothing, and neither does a
    // user entry when the home folder cannot be resolved.
    if (!userFolder || !home || !isUnder(canonicalEntryPath, *userFolder)) return false;
    const uid_t user = environment_.userID;
    if (!ownedAndClosed(canonicalEntryPath, user) || !foldersHeldBy(canonicalEntryPath, {0, system, user})) return false;
    // The program must pass the same ownership tests as the entry and also lie under the home
    // folder.
    if (!isUnder(canonicalExecutable, *home) || !ownedAndClosed(canonicalExecutable, user) ||
        !foldersHeldBy(canonicalExecutable, {0, system, user}))
        return false;
    // The user's own entry may not take over an identifier that an installed application carries.
    for (const auto& folder : environment_.systemApplicationFolders) {
        struct stat status {};
        // Existence alone is enough and the file is not read, so an installed entry marked hidden
        // still reserves its identifier.
        if (::stat((folder + "/" + identifier + std::string(entrySuffix)).c_str(), &status) == 0) return false;
    }
    return true;
}

std::vector<std::string> AppBundleInspector::installedApplicationURLs(const Environment& environment) {
    std::vector<std::string> folders = environment.systemApplicationFolders;
    folders.push_back(environment.userApplicationFolder);
    std::vector<std::string> found;
    for (const auto& folder : folders) {
        DIR* directory = ::opendir(folder.c_str());
        // A folder that does not exist or cannot be opened is passed over; the others are still
        // listed.
        if (!directory) continue;
        std::vector<std::string> names;
        while (const dirent* item = ::readdir(directory)) {
            const std::string name(item->d_name);
            if (name.empty() || name.front() == '.' || !hasEntrySuffix(name) || name.size() == entrySuffix.size()) continue;
            names.push_back(name);
        }
        ::closedir(directory);
        std::sort(names.begin(), names.end());  // readdir's order is the file system's
        for (const auto& name : names) {
            std::string path = folder + "/" + name;
            // "Hidden=true" is how a user deletes an installed entry.
            if (auto entry = DesktopEntry::read(path); entry && entry->boolean("Hidden")) continue;
            // An entry that cannot be read is still listed, since only a successfully read
            // Hidden=true drops it.
            found.push_back(std::move(path));
        }
    }
    // Stability keeps the earlier order for names that differ only in case or repeat: a system
    // entry comes before the user's entry of the same name, and both stay listed.
    std::stable_sort(found.begin(), found.end(),
                     [](const std::string& a, const std::string& b) { return asciiLess(lastComponent(a), lastComponent(b)); });
    return found;
}

std::optional<std::string> AppBundleInspector::locate(std::string_view desktopIdentifier) const {
    // A slash could lead out of the applications folder, and a NUL would cut the path short when
    // it is passed on as a C string.
    if (desktopIdentifier.empty() || desktopIdentifier.front() == '.' ||
        desktopIdentifier.find('/') != std::string_view::npos || desktopIdentifier.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> folders{environment_.userApplicationFolder};
    folders.insert(folders.end(), environment_.systemApplicationFolders.begin(), environment_.systemApplicationFolders.end());
    for (const auto& folder : folders) {
        std::string candidate = folder + "/" + std::string(desktopIdentifier) + std::string(entrySuffix);
        struct stat status {};
        // The path is returned as built from the configured folder, with links unresolved.
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return candidate;
    }
    return std::nullopt;
}

bool AppBundleInspector::isPlatformCode(const std::string& path) const {
    try {
        // A path that is not a readable entry goes to the identity source exactly as given.
        std::string executable = path;
        if (hasEntrySuffix(lastComponent(path))) {
            if (auto entry = DesktopEntry::read(path)) {
                const auto canonicalEntry = canonical(path);
                const auto arguments = entry->execArguments();
                if (!canonicalEntry || !arguments) return false;
                const auto program = resolveProgram(arguments->front());
                if (!program) return false;
                bool isSystemEntry = false;
                for (const auto& folder : environment_.systemApplicationFolders) {
                    const auto resolved = canonical(folder);
                    if (resolved && isUnder(*canonicalEntry, *resolved)) isSystemEntry = true;
                }
                // lendsIdentifier also accepts the user's own entries, so being in a system folder
                // has to be required separately.
                if (!isSystemEntry || !lendsIdentifier(*canonicalEntry, desktopIdentifier(*canonicalEntry), *program))
                    return false;
                // From here the question is about the entry's program, not the entry file.
                executable = *program;
            }
        }
        const auto code = code_->identityOfFile(executable);
        return code && code->isPlatform();
    } catch (...) {
        // Any exception counts as not being platform code, which keeps the promise never to throw.
        return false;
    }
}

std::optional<std::string> AppBundleInspector::iconName(const std::string& path) const {
    struct stat status {};
    // stat follows links, so a link whose target is gone counts as nothing at the path.
    if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
    if (hasEntrySuffix(lastComponent(path))) {
        if (auto entry = DesktopEntry::read(path)) {
            // An empty Icon value is treated like a missing one and falls through to the generic
            // name.
            if (auto icon = entry->value("Icon"); icon && !icon->empty()) return validUtf8(*icon);
        }
    }
    return std::string(genericIconName);
}

}  // namespace harrowmet
