#pragma once

// The diagnostics page's model: the statuses of both services as the application knows them, the
// answers of live probes to both, a few facts about the database, the command that streams the
// services' journal, and the plain-text report the copy button puts on the clipboard.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Overview/ProtectionControl.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/TaskScope.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

class AIAssistantAccess;

struct DiagnosticsServices {
    ProtectionControl& protection;
    PolicyStore& store;
    ApplicationRegistry& registry;
    Executor& mainExecutor;
    /// The database file's path, ":memory:" for an in-memory database.
    std::string databasePath{};
    /// The number of stored activity rows; none when counting failed.
    std::function<Task<std::optional<std::int64_t>>()> countActivity{};
    /// The application's version from the build, "0" when it has none.
    std::string version = "0";
    /// The system line's tail: the distribution and the kernel (`systemDescription`).
    std::string system{};
    /// Turns a key into the words of the current language (the report carries translated texts).
    std::function<std::string(const LocalizedText&)> translate{};
    AIAssistantAccess* assistant = nullptr;
};

class DiagnosticsModel {
public:
    /// Each probe's bound per service name.
    static constexpr Duration probeTimeout = std::chrono::seconds(2);
    /// Streams the journal lines of both services and of the application, selected by the field every
    /// program of the product writes (Log::subsystem): a unit filter would find nothing when the
    /// services were started by scripts/run rather than systemd.
    static constexpr const char* logCommand = "journalctl -f SUBSYSTEM=com.qemtor.harrowmet";

    explicit DiagnosticsModel(DiagnosticsServices services);
    ~DiagnosticsModel();
    DiagnosticsModel(const DiagnosticsModel&) = delete;
    DiagnosticsModel& operator=(const DiagnosticsModel&) = delete;

    // Texts of the rows.
    std::string describe(const ExtensionStatus& status) const;
    std::string versionText(const std::optional<std::uint64_t>& version) const;
    std::string describeClient(const EndpointClientState& client) const;
    std::string appSnapshotText() const;
    std::string networkText() const { return describe(s_.protection.status(ExtensionKind::networkFilter)); }
    std::string endpointText() const { return describe(s_.protection.status(ExtensionKind::endpointSecurity)); }
    std::string filterVersionText() const { return versionText(filterVersion_); }
    std::string endpointVersionText() const { return versionText(endpointVersion_); }
    std::string clientText() const { return describeClient(s_.protection.endpointClient()); }
    const std::string& databasePath() const { return s_.databasePath; }
    std::int64_t activityCount() const { return activityCount_; }
    std::size_t appCount() const { return s_.registry.records().size(); }
    std::size_t ownSettingsCount() const { return s_.store.catalog().apps.size(); }
    bool belongsToAnotherUser() const { return s_.protection.belongsToAnotherUser(); }

    /// Six lines for a bug report.
    std::string report() const;
    AIAssistantAccess* assistant() const { return s_.assistant; }
    /// The one-line note the assistant would explain.
    std::string note() const;

    bool isProbing() const { return isProbing_; }
    bool probed() const { return probed_; }
    bool copied() const { return copied_; }
    void markCopied();

    /// Starts a probe unless one runs.
    void startProbe();
    Task<void> probe();

    std::function<void()> changed;

private:
    void announce() {
        if (changed) changed();
    }
    std::string text(const LocalizedText& text) const;
    std::string text(std::string_view key) const { return text(LocalizedText(std::string(key))); }

    DiagnosticsServices s_;
    std::optional<std::uint64_t> filterVersion_;
    std::optional<std::uint64_t> endpointVersion_;
    bool probed_ = false;
    bool isProbing_ = false;
    std::int64_t activityCount_ = 0;
    bool copied_ = false;
    std::vector<Subscription> subscriptions_;
    TaskScope probes_;
};

/// "<distribution> · Linux <kernel release>" from the text of /etc/os-release (its PRETTY_NAME, else
/// NAME, else "Linux") and `uname -r`; any bytes are made valid UTF-8.
std::string systemDescription(std::string_view osRelease, std::string_view kernelRelease);
/// The same read from this machine.
std::string currentSystemDescription();

}  // namespace harrowmet
