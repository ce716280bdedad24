/*
 * Keeps an XDG autostart entry in a folder so the desktop starts a command at login. Registering
 * turns the entry into text, makes the folder, writes a temporary file and renames it to the final
 * path. Text passes two layers in a fixed order: Exec quoting of each argument first, then the
 * escapes of a desktop entry value. Status is read from the file each time and not remembered, so
 * changes made by the desktop's settings show up. System call failures come back as error values
 * carrying errno.
 */
#include "Platform/LoginItems/LoginItemService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Platform/Workspace/DesktopEntry.h"

namespace harrowmet {
namespace {

// Decodes each sequence to its code point, because the byte pattern alone would let overlong forms
// and surrogates through. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, which passes; C0 80 gives 0,
// below 0x80, and fails.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        // NUL counts as valid here, which is why desktopFileText looks for it separately in the
        // command.
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            value = c & 0x07;
        } else {
            // A continuation byte (80 to BF) or F8 to FF cannot start a sequence.
            return false;
        }
        // Must come before the loop below, which would otherwise read past the end of a cut-off
        // sequence.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not UTF-8.
        if ((length == 2 && value < 0x80) || (length == 3 && value < 0x800) || (length == 4 && value < 0x10000) ||
            value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool hasControlCharacter(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// The characters that make an Exec argument need quotes (Desktop Entry Specification, "The Exec key").
bool needsQuotes(std::string_view argument) {
    // Without quotes an empty argument would vanish from the line and shift the ones after it.
    if (argument.empty()) return true;
    for (const char c : argument)
        if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr) return true;
    return false;
}

// A string value's own escapes (on top of the Exec quoting for Exec). Readers drop blanks at either
// end of a value, so a space there is written as its escape.
std::string escapedValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (const char c = text[i]) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            // " a b " becomes "\sa b\s": inner spaces stay as they are.
            case ' ': out += i == 0 || i + 1 == text.size() ? "\\s" : " "; break;
            default: out.push_back(c);
        }
    }
    return out;
}

LoginItemError fileError(const std::string& what, int error) {
    return LoginItemError(LoginItemError::Case::fileSystem, what + ": " + std::strerror(error), error);
}

// Creates the folder and its missing parents, closed to others.
std::optional<LoginItemError> makeFolder(const std::string& folder) {
    // For "/home/u/.config" this tries "/home", "/home/u" and "/home/u/.config"; the empty piece
    // before the first slash is skipped. Folders that already exist keep their mode.
    std::string partial;
    std::size_t start = 0;
    while (start <= folder.size()) {
        std::size_t slash = folder.find('/', start);
        if (slash == std::string::npos) slash = folder.size();
        partial = folder.substr(0, slash);
        start = slash + 1;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fileError("cannot create " + partial, errno);
    }
    // EEXIST above is also what a plain file at that name gives, so the result is checked here.
    // stat follows links, so a link to a folder is accepted.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return fileError("cannot use " + folder, errno);
    if (!S_ISDIR(info.st_mode)) return fileError("cannot use " + folder, ENOTDIR);
    return std::nullopt;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked; the rest goes out in the next round.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::string_view loginItemStatusName(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered: return "notRegistered";
        case LoginItemStatus::enabled: return "enabled";
    }
    return "notRegistered";
}

std::optional<std::string> AutostartLoginItem::defaultFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/autostart";
    return std::nullopt;
}

// path_ is built from the member folder_, since the parameter has been moved from by then. This
// relies on folder_ being declared before path_ in the class.
AutostartLoginItem::AutostartLoginItem(std::string folder, Entry entry, std::string fileName)
    : folder_(std::move(folder)), path_(folder_ + "/" + fileName), entry_(std::move(entry)) {}

std::string AutostartLoginItem::execLine(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& argument : command) {
        if (!line.empty()) line.push_back(' ');
        const bool quoted = needsQuotes(argument);
        if (quoted) line.push_back('"');
        for (const char c : argument) {
            // A lone "%" starts a field code in Exec, so it is doubled whether or not the argument
            // is quoted: 50% becomes 50%%.
            if (c == '%') {
                line += "%%";
                continue;
            }
            if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) line.push_back('\\');
            line.push_back(c);
        }
        if (quoted) line.push_back('"');
    }
    return line;
}

std::optional<std::string> AutostartLoginItem::desktopFileText(const Entry& entry) {
    if (entry.command.empty() || entry.command.front().empty() || entry.command.front().front() != '/')
        return std::nullopt;
    for (const std::string& argument : entry.command)
        if (!isValidUTF8(argument) || argument.find('\0') != std::string::npos) return std::nullopt;
    // A newline in either text would end its line and let the rest pass as another key, so control
    // characters are refused.
    for (const std::string* text : {&entry.name, &entry.comment})
        if (!isValidUTF8(*text) || hasControlCharacter(*text)) return std::nullopt;

    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + escapedValue(entry.name) + "\n";
    if (!entry.comment.empty()) text += "Comment=" + escapedValue(entry.comment) + "\n";
    // The order matters: a backslash in an argument is doubled by execLine and each of those again
    // by escapedValue, so one ends up as four in the file.
    text += "Exec=" + escapedValue(execLine(entry.command)) + "\n";
    text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

LoginItemStatus AutostartLoginItem::status() const {
    const std::optional<DesktopEntry> entry = DesktopEntry::read(path_);
    if (!entry) return LoginItemStatus::notRegistered;
    // The desktop's settings switch an entry off in place rather than deleting it.
    if (entry->boolean("Hidden")) return LoginItemStatus::notRegistered;
    // Only the exact value "false" switches the entry off; a missing key leaves it enabled.
    if (entry->value("X-GNOME-Autostart-enabled") == std::optional<std::string>("false"))
        return LoginItemStatus::notRegistered;
    return LoginItemStatus::enabled;
}

std::optional<LoginItemError> AutostartLoginItem::registerItem() {
    const std::optional<std::string> text = desktopFileText(entry_);
    if (!text) return LoginItemError(LoginItemError::Case::invalidCommand, "the program's path cannot go into an autostart entry");
    if (auto error = makeFolder(folder_)) return error;

    // The temporary file is in the same folder, so the rename stays within one file system and
    // replaces the entry in one step. mkostemp fills in the X's in place, leaving the real name
    // for rename and unlink.
    std::string temporary = path_ + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fileError("cannot write " + path_, errno);
    int failure = 0;
    // mkostemp creates the file with mode 0600, hence the fchmod. fsync comes before the rename so
    // that the final name does not point at data not yet on disk.
    if (::fchmod(fd, 0644) != 0 || !writeAll(fd, *text) || ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), path_.c_str()) != 0) failure = errno;
    // The first error was saved in failure, so the cleanup's unlink cannot overwrite it.
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return fileError("cannot write " + path_, failure);
    }
    return std::nullopt;
}

// Also removes an entry that status() reports as notRegistered because it was switched off. If the
// path is a link, the link goes and its target stays.
std::optional<LoginItemError> AutostartLoginItem::unregisterItem() {
    if (::unlink(path_.c_str()) == 0) return std::nullopt;
    if (errno == ENOENT) return LoginItemError(LoginItemError::Case::notRegistered, "no autostart entry at " + path_);
    return fileError("cannot remove " + path_, errno);
}

}  // namespace harrowmet
