/*
 * Carries out protect links one at a time, from arrival to outcome. handle queues a link, pump
 * starts the next when none is running, and perform resolves the application; afterResolve then
 * judges the request, asks the person and applies the change. Each accepted link ends in a
 * completion step that calls its callback, clears busy_ and pumps again, so a path that skipped it
 * would stall the queue. Service callbacks may come late, so they hold a weak pointer to alive_
 * and test it before using the handler.
 */
#include "Application/DeepLinks/ProtectDeepLinkHandler.h"

#include <utility>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

ProtectDeepLinkHandler::ProtectDeepLinkHandler(ProtectLinkServices& services, Clock& clock)
    : logNotice([](std::string_view message) { Log::app().notice(message); }),
      logWarning([](std::string_view message) { Log::app().warning(message); }),
      services_(services),
      clock_(clock) {}

ProtectDeepLinkHandler::~ProtectDeepLinkHandler() { *alive_ = false; }

// Works together with sections: the preset says which settings to use, the sections which part of
// them to take. disableFiles and isolate share fullIsolation, yet the first changes only the file
// section and the second also the network and child processes. The value for trust is not used by
// afterResolve, which handles that action before any preset is applied.
ProtectionPreset ProtectDeepLinkHandler::preset(ProtectAction action) {
    switch (action) {
        case ProtectAction::disableNetwork: return ProtectionPreset::noNetwork;
        case ProtectAction::disableFiles:
        case ProtectAction::isolate: return ProtectionPreset::fullIsolation;
        case ProtectAction::networkGuard:
        case ProtectAction::fileGuard:
        case ProtectAction::trust: return ProtectionPreset::standard;
    }
    return ProtectionPreset::standard;
}

std::set<PolicySection> ProtectDeepLinkHandler::sections(ProtectAction action) {
    switch (action) {
        case ProtectAction::disableNetwork:
        case ProtectAction::networkGuard: return {PolicySection::network};
        case ProtectAction::disableFiles:
        case ProtectAction::fileGuard: return {PolicySection::file};
        case ProtectAction::isolate: return {PolicySection::network, PolicySection::file, PolicySection::childProcess};
        case ProtectAction::trust: return {};
    }
    return {};
}

// Only the two guards can loosen anything, because they apply the standard preset; the blocking
// actions tighten. Trust also yields false here, as afterResolve holds it to the forced
// restrictions instead.
bool ProtectDeepLinkHandler::wouldRelax(ProtectAction action, const EffectivePolicy& effective, const AppPolicy& own,
                                        const ProtectionPresets& presets) {
    switch (action) {
        case ProtectAction::networkGuard: {
            // The effective mode is judged, so a restriction counts wherever it was set.
            const NetworkMode mode = effective.network().mode.value;
            return mode == NetworkMode::allowListOnly || mode == NetworkMode::blockAll;
        }
        case ProtectAction::fileGuard: {
            // A default grant of anything but read and write is already tighter than the guard.
            if (effective.file().defaultGrant.value.permission() != FilePermission::readWrite) return true;
            // Null means that the application has no file policy of its own, so there is nothing
            // to lose.
            const OwnFilePolicy* policy = own.file.ownPolicy();
            if (!policy) return false;
            const auto match = presets.fileTemplates().templateMatching(*policy, own.app());
            // A policy of its own that matches no template was shaped by hand: keep it.
            return !match || *match == FileAccessTemplate::strict || *match == FileAccessTemplate::isolated;
        }
        case ProtectAction::disableNetwork:
        case ProtectAction::disableFiles:
        case ProtectAction::isolate:
        case ProtectAction::trust: return false;
    }
    return false;
}

// Not a pure query: it first drops the times that have left the window. Times are appended in
// order, so the oldest is at the front and the loop can stop at the first recent one. An entry
// exactly one window old still counts.
bool ProtectDeepLinkHandler::hasRoom() {
    const Instant now = clock_.now();
    while (!acceptedAt_.empty() && now - acceptedAt_.front() > window) acceptedAt_.pop_front();
    return acceptedAt_.size() < limit;
}

// The time recorded is when work on a link starts, not when the link arrived.
bool ProtectDeepLinkHandler::accept() {
    if (!hasRoom()) return false;
    acceptedAt_.push_back(clock_.now());
    return true;
}

void ProtectDeepLinkHandler::handle(ProtectDeepLink link, std::function<void(ProtectOutcome)> done) {
    // Logged before the link is moved into the item below; the identifier is shortened for the
    // log.
    logNotice("Protect deep link: " + std::string(rawValue(link.action)) + " for " +
              Redacted::abbreviatedIdentifier(link.bundleIdentifier, 4) + " from " + link.source.value_or("-"));
    Item item{std::move(link), std::move(done)};
    // Refuses early when the window is full or as many links wait as the limit allows. Such a link
    // never enters the queue, so it is finished without touching busy_, which belongs to the link
    // now running.
    if (!hasRoom() || waiting_.size() >= limit) {
        finish(item, ProtectOutcome::throttled);
        return;
    }
    waiting_.push_back(std::move(item));
    pump();
}

void ProtectDeepLinkHandler::pump() {
    if (busy_ || waiting_.empty()) return;
    busy_ = true;
    // Taken out of the queue first, because perform may complete at once and call pump again,
    // which changes waiting_.
    Item item = std::move(waiting_.front());
    waiting_.pop_front();
    perform(item);
}

void ProtectDeepLinkHandler::finish(const Item& item, ProtectOutcome outcome) {
    if (outcome == ProtectOutcome::throttled)
        logWarning("Protect deep link dropped: more than " + std::to_string(limit) + " per minute");
    if (item.done) item.done(outcome);
}

void ProtectDeepLinkHandler::perform(const Item& item) {
    // The callback runs while busy_ is still set: a link handed in from there only joins the queue
    // and starts with the pump below.
    const auto complete = [this, alive = std::weak_ptr<bool>(alive_)](const Item& done, ProtectOutcome outcome) {
        if (alive.expired()) return;
        finish(done, outcome);
        busy_ = false;
        pump();
    };
    // Checked again since earlier links may have used up the window while this one waited. The
    // slot is spent before anything else is known, so links that end as ownCode, not found or
    // declined count towards the limit as well.
    if (!accept()) return complete(item, ProtectOutcome::throttled);
    if (services_.isOwnBundleIdentifier(item.link.bundleIdentifier)) return complete(item, ProtectOutcome::ownCode);
    // The item is captured by copy, as the original is a local of pump and ends with it.
    services_.resolve(item.link.bundleIdentifier,
                      [this, alive = std::weak_ptr<bool>(alive_), item](std::optional<AppRecord> record) {
                          if (alive.expired()) return;
                          afterResolve(item, std::move(record));
                      });
}

void ProtectDeepLinkHandler::afterResolve(const Item& item, std::optional<AppRecord> record) {
    const auto complete = [this](const Item& done, ProtectOutcome outcome) {
        finish(done, outcome);
        busy_ = false;
        pump();
    };
    const ProtectAction action = item.link.action;
    if (!record) {
        // Presented directly, since report needs a record; the identifier from the link stands in
        // for the name.
        services_.present(std::nullopt, action, ProtectOutcome::appNotFound, item.link.bundleIdentifier);
        return complete(item, ProtectOutcome::appNotFound);
    }
    const AppIdentity identity = record->identity();
    const std::string name =
        record->displayName && !record->displayName->empty() ? *record->displayName : item.link.bundleIdentifier;
    // The single end of a link whose application was found. It owns copies of all it uses, because
    // it may run long after this method has returned. It must be called once per link: a second
    // call would clear busy_ under the next one.
    const auto conclude = [this, alive = std::weak_ptr<bool>(alive_), item, record = *record, name,
                           complete](ProtectOutcome outcome) {
        if (alive.expired()) return;
        report(item, record, name, outcome);
        complete(item, outcome);
    };

    if (action == ProtectAction::trust) {
        // Forced restrictions are tested first, so a locked application is refused even when it is
        // already trusted. One that is trusted and not locked needs no question and ends as
        // applied.
        if (services_.effectivePolicy(identity).hasForcedRestrictions()) return conclude(ProtectOutcome::refusedByLock);
        if (services_.isTrusted(identity)) return conclude(ProtectOutcome::applied);
    } else if (wouldRelax(action, services_.effectivePolicy(identity), services_.appPolicy(identity),
                          services_.presets())) {
        return conclude(ProtectOutcome::keptStricter);
    }

    ProtectConfirmation request{action, name, item.link.bundleIdentifier, item.link.source};
    services_.confirm(std::move(request), [this, alive = std::weak_ptr<bool>(alive_), action, record = *record,
                                           identity, conclude](bool agreed) {
        if (alive.expired()) return;
        if (!agreed) return conclude(ProtectOutcome::declined);
        // The policy may have changed while the question was open: judge again.
        if (action == ProtectAction::trust) {
            if (services_.effectivePolicy(identity).hasForcedRestrictions())
                return conclude(ProtectOutcome::refusedByLock);
            services_.trust(record, [conclude](bool saved) {
                conclude(saved ? ProtectOutcome::applied : ProtectOutcome::failed);
            });
            return;
        }
        if (wouldRelax(action, services_.effectivePolicy(identity), services_.appPolicy(identity),
                       services_.presets()))
            return conclude(ProtectOutcome::keptStricter);
        services_.applyPreset(identity, preset(action), sections(action),
                              [this, alive = std::weak_ptr<bool>(alive_), identity, conclude](bool saved) {
                                  if (alive.expired()) return;
                                  if (!saved) return conclude(ProtectOutcome::failed);
                                  // Uses the handler without a test of its own, so both callers
                                  // check alive before calling it. Discovery hears of the decision
                                  // only once the policy is saved and the application is off the
                                  // trusted list.
                                  const auto decided = [this, identity, conclude] {
                                      services_.decided(identity);
                                      conclude(ProtectOutcome::applied);
                                  };
                                  if (!services_.isTrusted(identity)) return decided();
                                  // Trusted applications are not monitored: the protection only takes
                                  // effect once the application leaves the trusted list.
                                  services_.untrust(identity, [alive, decided, conclude](bool untrusted) {
                                      if (alive.expired()) return;
                                      if (!untrusted) return conclude(ProtectOutcome::failed);
                                      decided();
                                  });
                              });
    });
}

// Shows the outcome in the window and, for an applied link that named its source, passes it on to
// the reporter. Of the outcomes conclude is given, only declined falls to the default and shows
// nothing.
void ProtectDeepLinkHandler::report(const Item& item, const AppRecord& record, const std::string& name,
                                    ProtectOutcome outcome) {
    switch (outcome) {
        case ProtectOutcome::applied:
        case ProtectOutcome::refusedByLock:
        case ProtectOutcome::keptStricter:
        case ProtectOutcome::failed: services_.present(record.identity(), item.link.action, outcome, name); break;
        default: break;
    }
    if (outcome == ProtectOutcome::applied && item.link.source) services_.report(*item.link.source, item.link.action);
}

}  // namespace harrowmet
