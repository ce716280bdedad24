#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowmet {

/// Whether the application starts when the user logs in.
enum class LoginItemStatus {
    /// No entry, or one the user switched off in the desktop's settings.
    notRegistered,
    enabled,
};

std::string_view loginItemStatusName(LoginItemStatus status);

/// Why registering or unregistering failed.
class LoginItemError : public std::exception {
public:
    enum class Case {
        /// The entry could not be written or removed (the system's error number is kept).
        fileSystem,
        /// There was no entry to remove.
        notRegistered,
        /// The command line cannot go into a desktop entry (not UTF-8, empty).
        invalidCommand,
    };

    LoginItemError(Case kind, std::string description, int systemError = 0)
        : kind_(kind), description_(std::move(description)), systemError_(systemError) {}

    Case kind() const { return kind_; }
    int systemError() const { return systemError_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case kind_;
    std::string description_;
    int systemError_;
};

/// The login-item service for the application itself: status, register and unregister.
/// Failures are values; nothing here throws.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    /// None on success.
    virtual std::optional<LoginItemError> registerItem() = 0;
    /// None on success; `notRegistered` when there was nothing to remove.
    virtual std::optional<LoginItemError> unregisterItem() = 0;
};

/// The XDG autostart entry of the application: "<folder>/<fileName>", a desktop entry whose Exec line
/// starts the given command. Written whole beside the final name and renamed into place, so a reader
/// never sees half an entry and a link planted at the name is replaced, not followed.
class AutostartLoginItem final : public LoginItemService {
public:
    struct Entry {
        std::string name;
        std::string comment;
        /// The program (an absolute path) and its arguments.
        std::vector<std::string> command;
    };

    static constexpr std::string_view defaultFileName = "harrowmet.desktop";

    /// "$XDG_CONFIG_HOME/autostart" when that is an absolute path, else "$HOME/.config/autostart";
    /// none without either.
    static std::optional<std::string> defaultFolder();

    AutostartLoginItem(std::string folder, Entry entry, std::string fileName = std::string(defaultFileName));

    const std::string& path() const { return path_; }

    LoginItemStatus status() const override;
    std::optional<LoginItemError> registerItem() override;
    std::optional<LoginItemError> unregisterItem() override;

    /// The entry's text; none when the command cannot be written into one.
    static std::optional<std::string> desktopFileText(const Entry& entry);
    /// The Exec value of the command before the value's own escapes: each argument quoted when it
    /// holds a reserved character, "%" written "%%".
    static std::string execLine(const std::vector<std::string>& command);

private:
    std::string folder_;
    std::string path_;
    Entry entry_;
};

}  // namespace harrowmet
