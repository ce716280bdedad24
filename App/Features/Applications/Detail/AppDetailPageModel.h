#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Features/Applications/ApplicationsServices.h"
#include "Features/Applications/Detail/AppDetailViewModel.h"
#include "Features/Applications/Detail/BlockedActivitySummary.h"
#include "Features/Applications/List/ApplicationRow.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/TaskScope.h"
#include "UI/DesignSystem/AlertPresenter.h"

namespace harrowmet {

/// The page of one application: header, notices, presets with their confirmation, the policy
/// sections with their editor links, blocked activity and launched programs. `present()` computes
/// everything the page draws in one pass; the view refreshes it once per turn of the event loop after
/// `changed`. Main thread only.
class AppDetailPageModel {
public:
    enum class Notice { none, trusted, trustedButLocked, appleHidden };

    struct Header {
        std::string name;
        std::string bundleIdentifier;
        /// Where the program comes from ("origin.*"); empty while that is being looked up.
        LocalizedText origin;
        /// Not from a package: drawn orange, since nothing vouches for the program.
        bool isOutsidePackage = false;
        std::string icon;
        RowChip chip;
        friend bool operator==(const Header&, const Header&) = default;
    };

    struct PresetRow {
        ProtectionPreset preset;
        bool isCurrent;
        friend bool operator==(const PresetRow&, const PresetRow&) = default;
    };

    struct SectionRow {
        AppSection section;
        std::string title;
        std::string hint;
        std::string systemImage;
        /// Own or follow-global; none on the lock row.
        std::optional<InheritanceBadge> badge;
        /// None on the lock row without a lock.
        std::optional<RowChip> chip;
        friend bool operator==(const SectionRow&, const SectionRow&) = default;
    };

    struct Page {
        std::string title;
        Header header;
        Notice notice = Notice::none;
        /// "proxy.undermined.detail %@" with the proxy's address, when a local proxy undermines the policy.
        std::optional<LocalizedText> proxyWarning;
        std::vector<PresetRow> presets;
        std::string presetFooter;
        std::vector<SectionRow> sections;
        /// None without an activity store or for a trusted application.
        std::optional<BlockedActivitySummary> blocked;
        BlockedActivitySummary::FileProtection fileProtection = BlockedActivitySummary::FileProtection::active;
        std::vector<LaunchedProgram> launched;
        bool showsExplain = false;
    };

    AppDetailPageModel(AppRecord record, ApplicationsServices services, AlertPresenter& alerts, bool isHiddenApple);
    AppDetailPageModel(const AppDetailPageModel&) = delete;
    AppDetailPageModel& operator=(const AppDetailPageModel&) = delete;
    ~AppDetailPageModel();

    AppDetailViewModel& viewModel() { return viewModel_; }
    const ApplicationsServices& services() const { return services_; }
    bool isTrusted() const;
    bool isEndpointPending() const { return services_.endpointPending(); }
    bool isPendingDecision() const;

    Page present() const;

    /// A preset row: the current one confirms the pending decision, any other asks for confirmation.
    void selectPreset(ProtectionPreset preset);
    /// The confirmation of the pending preset as the alert shows it.
    AlertRequest confirmation(ProtectionPreset preset) const;
    void untrust();
    void explain();
    void openSection(AppSection section);

    /// Wired by the window: opens the network, file and lock editors.
    OpenEditor openEditor;
    /// Opens the child-process page on this page's model.
    std::function<void()> openChildProcesses;

    Signal<> changed;

    Task<void> runConfirm(ProtectionPreset preset);
    Task<void> runDecided();
    Task<void> runUntrust();

private:
    void announce() { changed.emit(); }

    AppDetailViewModel viewModel_;
    ApplicationsServices services_;
    AlertPresenter& alerts_;
    bool isHiddenApple_;
    std::vector<Subscription> subscriptions_;
    TaskScope scope_;
};

std::string_view rawValue(AppSection section);

}  // namespace harrowmet
