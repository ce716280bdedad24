/*
 * Turns the state of the proxy bridge and the proxy monitor into what one settings section shows,
 * and hands the user's edits back. LiveProxyBridgeControls gathers that state into one snapshot,
 * joins both change feeds into one observer and starts the bridge's tasks on the main executor.
 * ProxyBridgeSectionModel works on the ProxyBridgeControls interface, keeps the two text drafts,
 * and derives its texts, chip and warnings from a fresh snapshot at each call. A change travels
 * from the services through observe() to the changed signal, whose listeners then read the model
 * again.
 */
#include "Features/Settings/ProxyBridgeSectionModel.h"

namespace harrowmet {

LiveProxyBridgeControls::LiveProxyBridgeControls(MihomoBridge& bridge, ProxyMonitor& monitor, Executor& main)
    : bridge_(bridge), monitor_(monitor), main_(main) {}

ProxyBridgeState LiveProxyBridgeControls::state() const {
    ProxyBridgeState s;
    s.settings = bridge_.settings();
    s.status = bridge_.status();
    s.isSecretConfigured = bridge_.isSecretConfigured();
    if (bridge_.lastError()) s.lastErrorKey = bridge_.lastError()->messageKey;
    s.isProviderActive = bridge_.isProviderActive();
    s.needsCoreRestart = bridge_.needsCoreRestart();
    s.unsupportedCoreName = monitor_.unsupportedCoreName(bridge_.isConnected());
    return s;
}

Subscription LiveProxyBridgeControls::observe(std::function<void()> observer) {
    // Both feeds call the same function object through this pointer, so whatever state the
    // observer carries is shared and not doubled.
    auto shared = std::make_shared<std::function<void()>>(std::move(observer));
    Subscription bridge = bridge_.observe([shared] { (*shared)(); });
    Subscription monitor = monitor_.observe([shared] { (*shared)(); });
    auto both = std::make_shared<std::pair<Subscription, Subscription>>(std::move(bridge), std::move(monitor));
    // Cancelling the returned subscription ends both feeds. The shared pointer lets the lambda be
    // copied while the pair keeps existing only once.
    return Subscription([both] { both->first.cancel(); both->second.cancel(); });
}

void LiveProxyBridgeControls::setEnabled(bool on) { spawn(main_, bridge_.setEnabled(on)); }
void LiveProxyBridgeControls::setEndpoint(std::string endpoint) { spawn(main_, bridge_.setEndpoint(std::move(endpoint))); }
void LiveProxyBridgeControls::setEnforcing(bool on) { spawn(main_, bridge_.setEnforcing(on)); }
// Unlike the setters above this answers at once, because saveSecret() decides by the result
// whether to wipe the draft.
bool LiveProxyBridgeControls::setSecret(std::string secret) { return bridge_.setSecret(std::move(secret)); }
Task<void> LiveProxyBridgeControls::refreshMonitor() { co_await monitor_.refresh(true); }

ProxyBridgeSectionModel::ProxyBridgeSectionModel(ProxyBridgeControls& controls) : controls_(controls) {
    // Read before observing, so that the first notification is compared with the real state. Were
    // it still false with the bridge on, switching the bridge off as the first change would lose
    // the endpoint draft.
    wasEnabled_ = showsDetails();
    subscription_ = controls_.observe([this] {
        // Switching the bridge off takes the endpoint field off the screen: its draft goes first.
        const bool enabled = showsDetails();
        // Only the step from on to off submits: true then false does, false then false or true
        // then true does not.
        if (wasEnabled_ && !enabled) submitEndpoint();
        wasEnabled_ = enabled;
        changed.emit();
    });
}

ProxyBridgeSectionModel::~ProxyBridgeSectionModel() {
    // The observer captures this, so it is let go before the submit below can cause another
    // change.
    subscription_ = Subscription();
    // With the bridge off there is nothing left to hand over: the observer submitted the draft
    // when it was switched off.
    if (wasEnabled_) submitEndpoint();
}

void ProxyBridgeSectionModel::loadDraft() {
    endpointDraft_ = controls_.state().settings.endpoint;
    changed.emit();
}

void ProxyBridgeSectionModel::setSecretDraft(std::string text) {
    const bool couldSave = canSaveSecret();
    secretDraft_ = std::move(text);
    // Emits only when the save button has to change: "" to "a" does, "a" to "ab" does not.
    if (couldSave != canSaveSecret()) changed.emit();
}

LocalizedText ProxyBridgeSectionModel::secretPlaceholder() const {
    return LocalizedText(state().isSecretConfigured ? "settings.proxyBridge.secret.stored"
                                                    : "settings.proxyBridge.secret.prompt");
}

void ProxyBridgeSectionModel::setEnabled(bool on) { controls_.setEnabled(on); }

void ProxyBridgeSectionModel::submitEndpoint() { controls_.setEndpoint(endpointDraft_); }

void ProxyBridgeSectionModel::setEnforcing(bool on) { controls_.setEnforcing(on); }

void ProxyBridgeSectionModel::saveSecret() {
    if (!canSaveSecret()) return;
    if (controls_.setSecret(secretDraft_)) {
        // Overwritten before clearing, since clear() only sets the length to zero and leaves the
        // characters in the buffer.
        std::fill(secretDraft_.begin(), secretDraft_.end(), '\0');
        secretDraft_.clear();
    }
    // Emitted after a refused save too, so that the page also reads the error text again.
    changed.emit();
}

ProxyBridgeSectionModel::Chip ProxyBridgeSectionModel::chip(const MihomoBridge::Status& status) {
    using Case = MihomoBridge::Status::Case;
    switch (status.kind) {
        case Case::connected:
            return {LocalizedText("proxyBridge.status.connected %@", {status.text}), SemanticStatus::allow};
        case Case::connecting: return {LocalizedText("proxyBridge.status.connecting"), SemanticStatus::ask};
        // Failures share one kind and are told apart by their text. A text that matches none of
        // the three below gets the general chip.
        case Case::failed:
            // A controller that refuses the secret is told apart: the fix is the secret, not the core.
            if (status.text == MihomoBridge::unauthorizedText)
                return {LocalizedText("proxyBridge.status.unauthorized"), SemanticStatus::block};
            // Another user's program holds the port: the secret was not sent to it.
            if (status.text == listenerOfAnotherUser)
                return {LocalizedText("proxyBridge.status.otherUser"), SemanticStatus::block};
            if (status.text == MihomoBridge::feedOverLimitText)
                return {LocalizedText("proxyBridge.status.feedOverLimit"), SemanticStatus::block};
            return {LocalizedText("proxyBridge.status.failed"), SemanticStatus::block};
        case Case::disabled: return {LocalizedText("proxyBridge.status.off"), SemanticStatus::neutral};
    }
    return {LocalizedText("proxyBridge.status.off"), SemanticStatus::neutral};
}

std::optional<LocalizedText> ProxyBridgeSectionModel::unsupportedCoreWarning() const {
    const ProxyBridgeState s = state();
    if (!s.unsupportedCoreName) return std::nullopt;
    return LocalizedText("settings.proxyBridge.unsupportedCore %@", {*s.unsupportedCoreName});
}

std::optional<LocalizedText> ProxyBridgeSectionModel::enforcementWarning() const {
    const ProxyBridgeState s = state();
    if (!s.settings.isEnforcing) return std::nullopt;
    // Checked first, so it hides the other warning: with a restart needed and the provider
    // inactive, only the restart is named.
    if (s.needsCoreRestart) return LocalizedText("settings.proxyBridge.needsRestart");
    // Three-valued: an empty value means the provider's state is not known and gives no warning;
    // only a definite false does.
    if (s.isProviderActive && !*s.isProviderActive) return LocalizedText("settings.proxyBridge.providerMissing");
    return std::nullopt;
}

std::optional<LocalizedText> ProxyBridgeSectionModel::errorText() const {
    const ProxyBridgeState s = state();
    if (!s.lastErrorKey) return std::nullopt;
    return LocalizedText(*s.lastErrorKey);
}

}  // namespace harrowmet
