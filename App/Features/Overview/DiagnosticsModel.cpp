/*
 * Turns the state of the two protection services, the policy store and the application registry
 * into display texts, a copyable report and a short note. Most texts are worked out on request
 * from the live services; the probed versions and the activity count are kept from the last probe.
 * startProbe() spawns probe(), which refreshes the statuses, asks both services at once, stores
 * the answers and then counts activity. Each change calls announce(), which tells the owner
 * through the `changed` callback to read the texts again. At the end, free functions build the
 * line that names the distribution and kernel.
 */
#include "Features/Overview/DiagnosticsModel.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "Features/Overview/OverviewKeys.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"
#include "Platform/Concurrency/OneShot.h"

namespace harrowmet {
namespace {

const char* const dash = "\u2014";
const char* const separator = " \u2014 ";
const char* const middleDot = " \u00B7 ";

/// Runs `work` and hands its answer to `shot`; a failure or cancellation answers none.
template <class T>
Task<void> answer(Task<std::optional<T>> work, OneShot<std::optional<T>> shot) {
    try {
        shot.resolve(co_await std::move(work));
    } catch (...) {
        // The shot is resolved before the exception goes on, because probe() waits on it and needs
        // an answer to continue.
        shot.resolve(std::nullopt);
        throw;
    }
}

// Strips one matching pair of outer quotes, then drops each backslash that has a character after
// it and keeps that character. So "a\"b" in double quotes becomes a"b. A lone quote or a trailing
// backslash stays as it is, and unquoted values are unescaped too.
std::string unquoted(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    std::string plain;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        plain += value[i];
    }
    return plain;
}

}  // namespace

DiagnosticsModel::DiagnosticsModel(DiagnosticsServices services) : s_(std::move(services)) {
    // Takes any number of arguments, so one lambda fits observers that pass different values; the
    // values are ignored because the texts are read from the services again.
    const auto redraw = [this](const auto&...) { announce(); };
    subscriptions_.push_back(s_.protection.observe([this] { announce(); }));
    subscriptions_.push_back(s_.store.observeCatalog(redraw));
    subscriptions_.push_back(s_.store.observeLatestSnapshot(redraw));
    subscriptions_.push_back(s_.registry.observeRecords(redraw));
}

// A running probe uses this object's members, so it is cancelled before they are destroyed.
DiagnosticsModel::~DiagnosticsModel() { probes_.cancelAll(); }

std::string DiagnosticsModel::text(const LocalizedText& localized) const {
    // Without a translator the key itself is shown.
    if (s_.translate) return s_.translate(localized);
    return localized.key();
}

// Two cases carry data: a version mismatch puts its two values into a translated detail, and a
// failure appends its own text unchanged. The final return covers a value outside the listed
// cases.
std::string DiagnosticsModel::describe(const ExtensionStatus& status) const {
    using Case = ExtensionStatus::Case;
    switch (status.kind()) {
        case Case::versionMismatch:
            return text(OverviewKeys::statusVersionMismatch) + separator +
                   text(LocalizedText(std::string(OverviewKeys::versionMismatchDetail), {status.first(), status.second()}));
        case Case::failed: return text(OverviewKeys::statusFailed) + separator + status.first();
        // Until the services have been asked, say so rather than "not installed".
        case Case::unknown: return text(OverviewKeys::statusChecking);
        case Case::notInstalled: return text(OverviewKeys::notInstalled);
        case Case::installing: return text(OverviewKeys::statusInstalling);
        case Case::needsUserApproval: return text(OverviewKeys::statusNeedsApproval);
        case Case::installed: return text(OverviewKeys::statusInstalled);
        case Case::requiresReboot: return text(OverviewKeys::statusRequiresReboot);
        case Case::pendingCapability: return text(OverviewKeys::statusPendingCapability);
        case Case::active: return text(OverviewKeys::statusEnabled);
    }
    return text(OverviewKeys::statusChecking);
}

// The order of the checks matters: before the first probe has finished, a missing version means
// "not asked yet" and not "unreachable". After it, none means no answer, 0 means the service
// answered but holds no snapshot, and 7 gives "v7".
std::string DiagnosticsModel::versionText(const std::optional<std::uint64_t>& version) const {
    if (!probed_) return "\u2026";
    if (!version) return text(OverviewKeys::diagnosticsUnreachable);
    if (*version == 0) return text(OverviewKeys::diagnosticsNoSnapshot);
    return "v" + std::to_string(*version);
}

std::string DiagnosticsModel::describeClient(const EndpointClientState& client) const {
    using Case = EndpointClientState::Case;
    switch (client.kind()) {
        case Case::unknown: return dash;
        case Case::starting: return text(OverviewKeys::statusStarting);
        case Case::running: return text(OverviewKeys::diagnosticsClientRunning);
        case Case::needsFullDiskAccess: return text(OverviewKeys::statusNeedsFileAccess);
        case Case::notEntitled: return text(OverviewKeys::notEntitled);
        case Case::failed: return text(OverviewKeys::statusFailed) + separator + client.reason();
    }
    return dash;
}

std::string DiagnosticsModel::appSnapshotText() const {
    const auto& snapshot = s_.store.latestSnapshot();
    return snapshot ? "v" + std::to_string(snapshot->version()) : std::string(dash);
}

// The labels are fixed English while the statuses are in the current language. Everything is read
// at the time of the call except the two probed versions and the activity count, which date from
// the last probe.
std::string DiagnosticsModel::report() const {
    std::string r = "Harrowmet " + s_.version + middleDot + s_.system + "\n";
    r += "Network filter: " + networkText() + middleDot + "socket " + filterVersionText() + "\n";
    r += "Endpoint security: " + endpointText() + middleDot + "client " + clientText() + middleDot + "socket " +
         endpointVersionText() + "\n";
    r += "App snapshot: " + appSnapshotText() + "\n";
    r += "Apps: " + std::to_string(appCount()) + middleDot + "own settings: " + std::to_string(ownSettingsCount()) +
         middleDot + "activity rows: " + std::to_string(activityCount_) + "\n";
    r += "Database: " + s_.databasePath;
    return r;
}

std::string DiagnosticsModel::note() const {
    const auto& snapshot = s_.store.latestSnapshot();
    return std::string("Diagnostics ") + dash + " network filter: " + networkText() + "; endpoint: " + endpointText() +
           "; app snapshot: " + (snapshot ? "v" + std::to_string(snapshot->version()) : std::string("none")) +
           "; apps: " + std::to_string(appCount()) + "; own settings: " + std::to_string(ownSettingsCount()) +
           ". Explain whether enforcement is healthy and, if not, what to check.";
}

void DiagnosticsModel::markCopied() {
    // Once set, the flag stays set for the model's lifetime, so later copies announce nothing.
    if (copied_) return;
    copied_ = true;
    announce();
}

void DiagnosticsModel::startProbe() {
    if (isProbing_) return;
    isProbing_ = true;  // before the task runs, so a second press cannot start another
    announce();
    probes_.spawn(s_.mainExecutor, probe());
}

Task<void> DiagnosticsModel::probe() {
    // startProbe() has already set this; it is repeated for callers that await probe() directly.
    isProbing_ = true;
    announce();
    co_await s_.protection.refresh();

    // The three probes run at once; their answers are taken in a fixed order.
    OneShot<std::optional<std::uint64_t>> filter;
    // Each task gets a copy of its shot and resolves it, while this coroutine waits on the
    // original. Since all three are started before the first wait, the total wait follows the
    // slowest probe, not the sum.
    OneShot<std::optional<std::uint64_t>> endpoint;
    OneShot<std::optional<ExtensionHealth>> health;
    TaskScope running;
    running.spawn(s_.mainExecutor, answer(s_.protection.probeFilterVersion(probeTimeout), filter));
    running.spawn(s_.mainExecutor, answer(s_.protection.probeEndpointVersion(probeTimeout), endpoint));
    running.spawn(s_.mainExecutor, answer(s_.protection.probeEndpointHealth(probeTimeout), health));
    filterVersion_ = co_await filter.wait();
    endpointVersion_ = co_await endpoint.wait();
    // A health probe that failed arrives here as none and is recorded as such.
    s_.protection.recordEndpointHealth(co_await health.wait());

    if (s_.countActivity) {
        const std::optional<std::int64_t> count = co_await s_.countActivity();
        // A failed count is shown as 0, the same as an empty table.
        activityCount_ = count.value_or(0);
    } else {
        activityCount_ = 0;
    }
    // Has to come before the log line below: until it is set, versionText() returns an ellipsis
    // instead of the answers. It is not reset by later probes, so the previous versions stay
    // visible while a new one runs.
    probed_ = true;
    isProbing_ = false;
    // The in-memory marker is not a file path, so it is logged as it is; a real path is redacted.
    Log::app().info("Diagnostics: network filter " + filterVersionText() + ", endpoint " + endpointVersionText() +
                    ", database " + (s_.databasePath == ":memory:" ? s_.databasePath : Redacted::path(s_.databasePath)));
    announce();
}

std::string systemDescription(std::string_view osRelease, std::string_view kernelRelease) {
    std::string pretty;
    std::string name;
    std::istringstream lines{std::string(osRelease)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Searching from position 0 only tests the start of the line, so NAME= does not match
        // inside PRETTY_NAME=. The offsets 12 and 5 are the lengths of the two prefixes. If a key
        // is repeated, the last line wins.
        if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = unquoted(line.substr(12));
        else if (line.rfind("NAME=", 0) == 0) name = unquoted(line.substr(5));
    }
    std::string distribution = !pretty.empty() ? pretty : !name.empty() ? name : std::string("Linux");
    std::string kernel(kernelRelease);
    while (!kernel.empty() && (kernel.back() == '\n' || kernel.back() == ' ')) kernel.pop_back();
    // With PRETTY_NAME="Debian GNU/Linux 12" and the kernel "6.1.0\n" this gives "Debian GNU/Linux
    // 12 · Linux 6.1.0". An empty kernel leaves the line ending in "Linux".
    std::string line = logging_detail::validUtf8(distribution) + middleDot + "Linux";
    if (!kernel.empty()) line += " " + logging_detail::validUtf8(kernel);
    return line;
}

std::string currentSystemDescription() {
    std::string osRelease;
    // The first file that opens is used, even if it is empty. If neither opens, the text stays
    // empty and the distribution becomes "Linux".
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path, std::ios::binary);
        if (!file) continue;
        std::ostringstream content;
        content << file.rdbuf();
        osRelease = content.str();
        break;
    }
    struct utsname names {};
    const std::string kernel = ::uname(&names) == 0 ? std::string(names.release) : std::string();
    return systemDescription(osRelease, kernel);
}

}  // namespace harrowmet
