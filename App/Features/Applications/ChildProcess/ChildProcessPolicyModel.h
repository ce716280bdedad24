#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Features/Applications/Detail/AppDetailViewModel.h"
#include "Features/Applications/List/ApplicationRow.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"
#include "Platform/Concurrency/TaskScope.h"
#include "UI/DesignSystem/SemanticStatus.h"

namespace harrowmet {

class ApplicationRegistry;

/// How the programs one application launches are treated: following the global setting or an own
/// value, and the value in force with where it comes from. Keeps no state: every value is read from
/// the store through the detail page's model, and every change is an edit through it.
class ChildProcessPolicyModel {
public:
    struct Option {
        ChildProcessPolicy policy;
        bool isChecked;
        friend bool operator==(const Option&, const Option&) = default;
    };

    struct Page {
        std::string subtitle;
        bool showsPendingNotice = false;
        AppPolicySource source = AppPolicySource::followGlobal;
        /// "childProcess.followGlobal.footer %@" while following the global setting.
        std::optional<LocalizedText> sourceFooter;
        /// Only with an own setting.
        std::vector<Option> options;
        bool isOverriddenByLock = false;
        InheritanceBadge effectiveBadge = InheritanceBadge::fromGlobal;
        RowChip effectiveChip;
    };

    ChildProcessPolicyModel(AppDetailViewModel& viewModel, ApplicationRegistry& registry, Executor& mainExecutor,
                            bool isEnforcementPending);

    Page present() const;
    /// The picker: own starts at the value in force now; follow-global drops the own value.
    void setSource(AppPolicySource source);
    void choose(ChildProcessPolicy policy);

    Task<void> runSet(AppChildProcessPolicy policy);

private:
    AppDetailViewModel& viewModel_;
    ApplicationRegistry& registry_;
    Executor& mainExecutor_;
    bool isEnforcementPending_;
    TaskScope scope_;
};

inline constexpr std::array<ChildProcessPolicy, 4> childProcessOptionOrder = {
    ChildProcessPolicy::followParent, ChildProcessPolicy::ask, ChildProcessPolicy::independent, ChildProcessPolicy::block};

}  // namespace harrowmet
