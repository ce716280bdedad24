/*
 * Turns the child-process setting of one application into the values its page draws, and the
 * user's choices into edits of that setting. Reading goes through present(), which asks the detail
 * page's model for the own and the effective policy at the moment of the call. Writing goes
 * through setSource() and choose(), which both spawn runSet(). An edit may still be running when
 * they return, so its outcome shows in a later present().
 */
#include "Features/Applications/ChildProcess/ChildProcessPolicyModel.h"

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Features/Applications/ApplicationsServices.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

ChildProcessPolicyModel::ChildProcessPolicyModel(AppDetailViewModel& viewModel, ApplicationRegistry& registry,
                                                 Executor& mainExecutor, bool isEnforcementPending)
    : viewModel_(viewModel), registry_(registry), mainExecutor_(mainExecutor), isEnforcementPending_(isEnforcementPending) {}

ChildProcessPolicyModel::Page ChildProcessPolicyModel::present() const {
    Page page;
    const AppIdentity& identity = viewModel_.identity();
    const auto record = registry_.record(identity);
    page.subtitle = record ? nameOrIdentifier(record->displayName, identity) : identity.bundleIdentifier();
    page.showsPendingNotice = isEnforcementPending_;

    // The own setting decides which half of the page is filled; the effective value feeds the
    // badge and the chip, and the footer while following.
    const AppChildProcessPolicy own = viewModel_.policy().childProcess;
    const Sourced<ChildProcessPolicy> effective = viewModel_.effective().childProcess();
    page.source = own.source();
    if (own.isFollowGlobal()) {
        page.sourceFooter = LocalizedText("childProcess.followGlobal.footer %@",
                                          {nested(LocalizedText(std::string(title(effective.value))))});
    } else {
        // With an own value of ask, the ask entry is checked and the other three are not.
        for (ChildProcessPolicy policy : childProcessOptionOrder) page.options.push_back({policy, own.ownValue() == policy});
        page.isOverriddenByLock = effective.source == PolicySource::forced;
    }
    page.effectiveBadge = inheritanceBadge(effective.source);
    page.effectiveChip = {LocalizedText(std::string(title(effective.value))), status(effective.value), std::nullopt, std::nullopt};
    return page;
}

void ChildProcessPolicyModel::setSource(AppPolicySource source) {
    // The value in force is read before the edit is spawned: with block in force, the own setting
    // starts as block.
    if (source == AppPolicySource::own)
        scope_.spawn(mainExecutor_, runSet(AppChildProcessPolicy::own(viewModel_.effective().childProcess().value)));
    else
        scope_.spawn(mainExecutor_, runSet(AppChildProcessPolicy::followGlobal()));
}

void ChildProcessPolicyModel::choose(ChildProcessPolicy policy) {
    scope_.spawn(mainExecutor_, runSet(AppChildProcessPolicy::own(policy)));
}

Task<void> ChildProcessPolicyModel::runSet(AppChildProcessPolicy policy) {
    // The page shows the stored value either way; a failed edit is the store's to report.
    co_await viewModel_.setChildProcessPolicy(policy);
}

}  // namespace harrowmet
