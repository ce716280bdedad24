#pragma once

#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Activity/AskCenter.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Activity/ActivityAssistant.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Signal.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/PolicyPresentation/ProgramOriginText.h"

namespace harrowmet {

/// What the activity page and its detail page are built with. The pointers may be null (the piece
/// that needs one is then left out); everything must outlive the pages.
struct ActivityPageServices {
    ActivityStore& store;
    ApplicationRegistry& registry;
    PolicyStore& policyStore;
    AppDiscovery* discovery = nullptr;
    AskCenter* askCenter = nullptr;
    MonitoringExclusions* exclusions = nullptr;
    /// Emitted after every change of the ask queue (for the pending banner).
    Signal<>* asksChanged = nullptr;
    AlertPresenter* alerts = nullptr;
    Executor& mainExecutor;
    Clock& clock;
    ActivityAssistant* assistant = nullptr;
    /// Where the programs in the rows come from; empty: the rows do not say.
    ProgramOriginLookup origins{};
};

}  // namespace harrowmet
