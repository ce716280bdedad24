#pragma once

#include <functional>
#include <memory>

#include "Application/Enforcement/ExtensionManager.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/SerialChain.h"
#include "Platform/Concurrency/Task.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

/// The user's switch for file-and-program protection: stored under "enforcement.endpointEnabled"
/// (absent: on), mirrored into the extension manager, and published to the services by a recompile.
///
/// Changes run one at a time on a chain, each compared with the value the previous one left: a pause
/// followed at once by a resume stores off, then on, and always ends on (compared with the value seen
/// when each call started, the resume would find "on" while the pause's write was still under way and
/// do nothing). A main-executor object.
class EndpointEnforcementSwitch {
public:
    EndpointEnforcementSwitch(std::shared_ptr<SettingsRepository> settings, std::weak_ptr<ExtensionManager> extensionManager,
                              std::function<void()> republish, Executor& main);

    bool isEnabled() const { return isEnabled_.value(); }
    Subscription observeIsEnabled(std::function<void(const bool&)> observer) { return isEnabled_.observe(std::move(observer)); }

    Task<void> load();
    Task<void> set(bool enabled);

private:
    void assign(bool value);
    Task<void> apply(bool enabled);

    Observable<bool> isEnabled_{true};
    std::shared_ptr<SettingsRepository> settings_;
    std::weak_ptr<ExtensionManager> extensionManager_;
    std::function<void()> republish_;
    SerialChain chain_;
};

}  // namespace harrowmet
