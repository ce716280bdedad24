/*
 * Keeps an on/off value in step between the stored setting, this object's observable and the
 * extension manager. load() fills the two in memory from the setting, while set() queues apply(),
 * which saves first and then assigns and republishes.
 */
#include "Application/Enforcement/EndpointEnforcementSwitch.h"

#include <exception>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

EndpointEnforcementSwitch::EndpointEnforcementSwitch(std::shared_ptr<SettingsRepository> settings,
                                                     std::weak_ptr<ExtensionManager> extensionManager,
                                                     std::function<void()> republish, Executor& main)
    : settings_(std::move(settings)),
      extensionManager_(std::move(extensionManager)),
      republish_(std::move(republish)),
      chain_(main) {}

void EndpointEnforcementSwitch::assign(bool value) {
    isEnabled_.set(value);
    // The manager is not owned here; once it is gone, only the local value changes.
    if (auto manager = extensionManager_.lock()) manager->isEndpointEnforcementEnabled.set(value);
}

Task<void> EndpointEnforcementSwitch::load() {
    std::optional<bool> stored;
    try {
        stored = co_await settings_->value(SettingsKeys::endpointEnabled());
    } catch (const std::exception&) {
        stored.reset();  // protection stays on
    }
    assign(stored.value_or(true));
}

Task<void> EndpointEnforcementSwitch::set(bool enabled) { co_await chain_.submit(apply(enabled)); }

Task<void> EndpointEnforcementSwitch::apply(bool enabled) {
    if (enabled == isEnabled_.value()) co_return;
    try {
        co_await settings_->set<bool>(enabled, SettingsKeys::endpointEnabled());
    } catch (const std::exception& error) {
        Log::endpointSecurity().error("Saving the file & program protection switch failed", error);
        // Nothing has been assigned yet, so after a failed save the same request can be tried
        // again and is not stopped by the comparison above.
        co_return;
    }
    assign(enabled);
    // Runs after assign, so a recompile that reads the switch finds the new value.
    if (republish_) republish_();
    Log::endpointSecurity().notice(std::string("File & program protection turned ") + (enabled ? "on" : "off"));
}

}  // namespace harrowmet
