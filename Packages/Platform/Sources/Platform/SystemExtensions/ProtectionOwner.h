#pragma once

// Protection has one owner per machine: the user whose application may command the services (deliver
// rules, switch filtering, answer asks, see activity). The owner's uid lives in the services' root-only
// state folder; the helper records it when protection is activated and changes it on root's request.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace harrowmet::ProtectionOwner {

inline constexpr std::string_view fileName = "owner";

/// The recorded owner, or none when nothing usable is recorded: the file must be a regular file (not a
/// link) owned by this process's user, closed to everyone else, holding one decimal uid.
std::optional<uid_t> read(const std::string& stateFolder);

/// Records `uid` as the owner (a temporary file made 0600, renamed into place). The folder is made 0700
/// when missing and must be this user's and closed to others. False when it could not be written.
bool write(const std::string& stateFolder, uid_t uid);

/// Records `uid` as the owner only when no usable owner is recorded, in one step that another
/// activation doing the same at the same moment cannot undo (the first to record wins). The owner
/// recorded afterwards: `uid`, or the one that was there first; none when nothing could be written.
std::optional<uid_t> recordFirst(const std::string& stateFolder, uid_t uid);

/// A uid from its decimal form or a user name; none for anything else (the invalid uid -1 included).
std::optional<uid_t> parseUser(std::string_view text);

/// The uid in an environment value such as PKEXEC_UID or SUDO_UID; none when absent or not a plain number.
std::optional<uid_t> uidFromEnvironment(const char* value);

}  // namespace harrowmet::ProtectionOwner
