/*
 * Keeps the filter configuration as JSON in memory and on disk, and drives the flow filtering from
 * its isEnabled flag. Text from the state file and from a save payload goes through normalised
 * before use, so current_ holds a boolean isEnabled that later code reads unchecked. A save runs
 * in a fixed order: check, disk, filtering, memory. Because current_ changes last, it still holds
 * the old configuration when a failed toggle must be undone. Until restore has run, current_ is
 * the off default.
 */
#include "NetworkFilterKit/Service/FilterSwitch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "HarrowmetSupport/Logging/Log.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"

namespace harrowmet {

namespace {

// It has no providerConfiguration key: the absence of that key is how "nothing configured" is
// expressed.
Json defaultPreferences() { return Json{{"isEnabled", false}, {"localizedDescription", ""}}; }

std::string errorReply(std::int64_t code) { return Json{{"error", Json{{"code", code}}}}.dump(); }

// The replace handler writes U+FFFD for bytes that are not UTF-8, where the default handler would
// throw out of dump.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// There is no default and no conversion: {"isEnabled": 1} throws just as a missing key does.
bool flag(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) throw std::runtime_error(std::string("missing flag ") + key);
    return found->get<bool>();
}

// Reads errno, so it has to be called before anything else that may change errno.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

FilterSwitch::FilterSwitch(std::filesystem::path stateFolder, std::shared_ptr<FlowFiltering> filtering)
    : stateFolder_(std::move(stateFolder)), filtering_(std::move(filtering)), current_(defaultPreferences()) {}

// Builds a fresh object from the known keys, so others are dropped: {"isEnabled":true,"x":1}
// becomes {"isEnabled":true,"localizedDescription":""}. Its own output passes through unchanged,
// which lets the stored file be read back by the same check.
Json FilterSwitch::normalised(const Json& preferences) {
    if (!preferences.is_object()) throw std::runtime_error("not an object");
    Json out = defaultPreferences();
    out["isEnabled"] = flag(preferences, "isEnabled");
    if (const auto d = preferences.find("localizedDescription"); d != preferences.end()) {
        if (!d->is_string()) throw std::runtime_error("localizedDescription is not text");
        out["localizedDescription"] = *d;
    }
    // Null counts as absent here, though not for localizedDescription. Once the object is present
    // both flags are required, while the identifier may be missing and then stays "".
    if (const auto c = preferences.find("providerConfiguration"); c != preferences.end() && !c->is_null()) {
        if (!c->is_object()) throw std::runtime_error("providerConfiguration is not an object");
        Json configuration{{"filterSockets", flag(*c, "filterSockets")},
                           {"filterPackets", flag(*c, "filterPackets")},
                           {"filterDataProviderBundleIdentifier", ""}};
        if (const auto id = c->find("filterDataProviderBundleIdentifier"); id != c->end()) {
            if (!id->is_string()) throw std::runtime_error("filterDataProviderBundleIdentifier is not text");
            configuration["filterDataProviderBundleIdentifier"] = *id;
        }
        out["providerConfiguration"] = std::move(configuration);
    }
    return out;
}

Json FilterSwitch::read() const {
    const std::filesystem::path path = file();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Copied at once, since building the message could change errno before strerror reads it.
        const int error = errno;
        // Nothing saved yet: off, quietly.
        if (error != ENOENT)
            Log::network().error("Cannot read the filter switch " + path.string() + ": " + std::strerror(error) +
                                 "; filtering is off");
        return defaultPreferences();
    }
    // An empty file gives empty text, which the parser rejects, so it ends in the catch below and
    // not as "nothing saved yet".
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return normalised(Json::parse(text.str()));
    } catch (const std::exception& error) {
        // Parser messages quote the bytes read, which need not be UTF-8.
        Log::network().error("Unreadable filter switch " + path.string() + " (" +
                             logging_detail::validUtf8(error.what()) + "); filtering is off");
        return defaultPreferences();
    }
}

// Writes a temporary file and renames it over the real one, so a reader finds either the whole old
// file or the whole new one. The temporary file sits in the same folder because rename cannot
// cross file systems.
std::optional<std::string> FilterSwitch::write(const Json& preferences) const {
    const std::string bytes = dumped(preferences) + "\n";
    const std::filesystem::path path = file();
    // mkstemp replaces the six X in place, so afterwards this string is the real name that rename
    // and unlink use.
    std::string temporary = (stateFolder_ / (std::string(fileName) + ".XXXXXX")).string();
    // mkstemp creates the file owner-only; it is still set exactly below (the umask only narrows).
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return failure("cannot create a temporary file in " + stateFolder_.string());
    bool ok = ::fchmod(fd, 0600) == 0;
    // A write may take only part: if 60 of 100 bytes go out, the next round sends 40 from offset
    // 60. An interrupted call is repeated, and a result of 0 counts as failure so that the loop
    // ends.
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // Synced before the rename; otherwise a power loss could leave the final name on incomplete
    // contents.
    ok = ok && ::fsync(fd) == 0;
    // The message is built before close, which may overwrite errno.
    std::string what = ok ? "" : failure("cannot write " + temporary);
    ::close(fd);
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        what = failure("cannot replace " + path.string());
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return what;
    }
    // The folder too, so that the rename survives a power loss.
    const int folder = ::open(stateFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is not reported as a failure, as the new file
    // already stands under its name.
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return std::nullopt;
}

// The switch is applied for off as well as on. If that fails, the error is logged and current_
// keeps the stored value, which isOn then reports.
void FilterSwitch::restore() {
    std::lock_guard guard(lock_);
    current_ = read();
    const bool on = current_["isEnabled"].get<bool>();
    if (auto error = filtering_->setFiltering(on))
        Log::network().error(std::string("Cannot turn filtering ") + (on ? "on" : "off") + ": " + *error);
    else
        Log::network().notice(std::string("Filter switch ") + (on ? "on" : "off"));
}

std::string FilterSwitch::load() const {
    std::lock_guard guard(lock_);
    return dumped(current_);
}

std::string FilterSwitch::save(std::string_view payload) {
    Json preferences;
    try {
        preferences = normalised(Json::parse(payload));
    } catch (const std::exception& error) {
        Log::network().error("Refused a filter configuration: " + logging_detail::validUtf8(error.what()));
        return errorReply(invalidCode);
    }
    // Parsing came before the lock, so a refused payload neither waits for it nor touches shared
    // state.
    std::lock_guard guard(lock_);
    if (auto error = write(preferences)) {
        Log::network().error("Cannot store the filter switch: " + *error);
        return errorReply(internalCode);
    }
    // Taken out now, because preferences is moved into current_ before the last log line.
    const bool on = preferences["isEnabled"].get<bool>();
    if (auto error = filtering_->setFiltering(on)) {
        // Back to what was in force, on disk and in the rules.
        Log::network().error(std::string("Cannot turn filtering ") + (on ? "on" : "off") + ": " + *error);
        // If the switch was off and turning it on failed, off is written back and
        // setFiltering(false) is called. Both steps are tried even if the first fails, and the
        // caller gets internalCode either way.
        const bool was = current_["isEnabled"].get<bool>();
        if (auto undo = write(current_)) Log::network().error("Cannot restore the filter switch: " + *undo);
        if (auto undo = filtering_->setFiltering(was))
            Log::network().error(std::string("Cannot turn filtering back ") + (was ? "on" : "off") + ": " + *undo);
        return errorReply(internalCode);
    }
    current_ = std::move(preferences);
    Log::network().notice(std::string("Filter switch ") + (on ? "on" : "off"));
    return "{}";
}

bool FilterSwitch::isOn() const {
    std::lock_guard guard(lock_);
    return current_["isEnabled"].get<bool>();
}

}  // namespace harrowmet
