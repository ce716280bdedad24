/*
 * Keeps a connection to the controller of a local mihomo core, records the connections it reports
 * as activity and closes those that policy blocks. A retry loop checks the version, settles the
 * secret, opens the feed and then takes one frame at a time, severing before recording. Blocking
 * of later traffic works through a file: the block list is written, then the core is asked to
 * reload it, and the result of that reload decides whether live connections are severed. Network
 * calls run on separate executors, and the coroutine updates status and settings after they
 * return.
 */
#include "Application/Services/ProxyBridge/MihomoBridge.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "Application/Services/ProxyBridge/ProxyFiles.h"
#include "Application/Services/ProxyBridge/ProxyYAMLPatcher.h"
#include "FirewallCore/Support/Uuid.h"
#include "Platform/Concurrency/RunOn.h"
#include "Platform/Concurrency/Sleep.h"
#include "Platform/Workspace/AppBundleInspector.h"

namespace harrowmet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view providerRefreshPath = "providers/rules/harrowmet-block";
/// The message key of a configuration the bridge will not patch.
constexpr std::string_view patchRefusedKey = "settings.proxyBridge.configUnsupported";
constexpr std::string_view endpointInvalidKey = "settings.proxyBridge.endpoint.invalid";

std::string trimmedSpacesAndTabs(std::string_view s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const std::size_t last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

// Gives the status a fixed phrase for each kind of failure. The one text of a refusal that passes
// through is listenerOfAnotherUser, so that case can be told from an ordinary refusal.
std::string feedFailureText(const ProxyFeedError& error) {
    switch (error.kind) {
        case ProxyFeedError::Kind::refused:
            if (error.what() == listenerOfAnotherUser) return std::string(listenerOfAnotherUser);
            return "feed refused";
        case ProxyFeedError::Kind::closed: return "feed closed";
        case ProxyFeedError::Kind::stalled: return "feed stalled";
        case ProxyFeedError::Kind::oversized: return std::string(MihomoBridge::feedOverLimitText);
        case ProxyFeedError::Kind::broken: return "feed failed";
    }
    return "feed failed";
}

}  // namespace

/// One attempt ended for a reason other than cancellation; `text` is what the status shows.
struct MihomoBridge::AttemptFailed : std::runtime_error {
    explicit AttemptFailed(const std::string& text) : std::runtime_error(text) {}
};

/// What the feed's thread hands back for one frame.
struct MihomoBridge::FeedStep {
    // Stays false for a frame that is not text or does not decode; the loop in connectOnce then
    // skips the frame and keeps the feed open.
    bool usable = false;
    // The complete list of the frame, for severing; fresh below holds just the connections that
    // are new since the frame before, for recording.
    std::shared_ptr<const std::vector<ProxyConnection>> all;
    std::vector<ProxyConnection> fresh;
    std::optional<ProxyFeedError> failure;
};

// Prefers the signing identifier and falls back to the bundle identifier. Without an inspector, or
// when the inspection throws, the executable path itself serves as the identifier and there is no
// team.
ProxyConnectionMapper::Attribution defaultProxyAttribution(const AppBundleInspector* inspector,
                                                           const std::string& executablePath) {
    if (inspector) {
        try {
            const AppBundleInspector::Result result = inspector->inspect(executablePath);
            const auto& id = result.identity;
            return {id.signingIdentifier.value_or(id.bundleIdentifier), id.teamIdentifier};
        } catch (const std::exception&) {
        }
    }
    return {executablePath, std::nullopt};
}

MihomoBridge::MihomoBridge(std::shared_ptr<SettingsRepository> settingsRepository, std::shared_ptr<SecretsStore> secrets,
                           std::function<void(ActivityBatch)> activity, bool managesLocalConfig, Environment environment)
    : settingsRepository_(std::move(settingsRepository)),
      secrets_(std::move(secrets)),
      activity_(std::move(activity)),
      managesLocalConfig_(managesLocalConfig),
      environment_(std::move(environment)) {
    // With this default in place, ingest can call the resolver without testing it; a caller that
    // supplies none gets attribution by path.
    if (!environment_.resolveAttribution)
        environment_.resolveAttribution = [](const std::string& path) { return defaultProxyAttribution(nullptr, path); };
}

MihomoBridge::~MihomoBridge() {
    // A receive that waits on the feed's thread ends with the socket; the tasks go first so none of
    // them resumes into a bridge that is going.
    if (socket_) socket_->close();
    tasks_.reset();
}

// Functions run through runOn take what they use by reference to the coroutine's own locals, which
// live in its frame until it resumes: g++ 12 copies lambda temporaries of a co_await expression
// bitwise, and a captured text would then be freed from the wrong place.

// ---- derived values -----------------------------------------------------------------------------------

std::optional<std::string> MihomoBridge::storedSecret() const {
    // An empty secret and a store that throws both count as no secret. The request then goes out
    // without one, and a 401 answer leads connectOnce to look for a secret on disk.
    try {
        std::optional<std::string> secret = secrets_->secret(secretAccount);
        if (secret && secret->empty()) return std::nullopt;
        return secret;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool MihomoBridge::hasSecret() const { return storedSecret().has_value(); }

bool MihomoBridge::isActivelyEnforcing() const {
    // The provider state has three values. Comparing with true makes both unknown and inactive
    // count as not enforcing.
    return settings().isEnabled && settings().isEnforcing && isProviderActive() == true && isConnected();
}

fs::path MihomoBridge::providerFilePath() const {
    // A path in the settings comes first, then the home folder of a core seen running, then the
    // default folder. coreHome_ is filled by integrateConfigIfNeeded, so the second choice has no
    // effect before that has found a core.
    if (!settings().providerFilePath.empty()) return settings().providerFilePath;
    if (coreHome_) return *coreHome_ / "harrowmet-block.yaml";
    return environment_.home / ".config/mihomo/harrowmet-block.yaml";
}

void MihomoBridge::setSettings(ProxyBridgeSettings settings) { assign(settings_, std::move(settings)); }

// ---- settings -----------------------------------------------------------------------------------------

Task<void> MihomoBridge::load() {
    std::optional<ProxyBridgeSettings> stored;
    try {
        stored = co_await settingsRepository_->value(SettingsKeys::proxyBridgeSettings());
    } catch (const std::exception&) {
        stored.reset();  // unreadable: the defaults
    }
    ProxyBridgeSettings loaded;
    if (stored) loaded = *stored;
    setSettings(std::move(loaded));
    // Comes before start because it can change the provider file path, and the first sync after
    // connecting writes to that path.
    if (settings().isEnforcing) integrateConfigIfNeeded();
    if (settings().isEnabled) start();
}

Task<void> MihomoBridge::persistSettings() {
    std::exception_ptr failure;
    try {
        co_await settingsRepository_->set<ProxyBridgeSettings>(settings(), SettingsKeys::proxyBridgeSettings());
    } catch (...) {
        failure = std::current_exception();
    }
    // A successful save clears lastError_, whatever had set it. Callers that want to keep an
    // earlier error must hold it themselves, as setEnforcing does.
    if (failure)
        assign(lastError_, UserFacingError::from(failure, "Saving proxy bridge settings failed", log_));
    else
        assign(lastError_, std::nullopt);
}

Task<void> MihomoBridge::setEnabled(bool on) {
    ProxyBridgeSettings next = settings();
    next.isEnabled = on;
    setSettings(std::move(next));
    // A failed save shows up in lastError_ but does not stop the switch: the loop is started or
    // stopped in either case.
    co_await persistSettings();
    if (on)
        start();
    else
        stop();
}

Task<void> MihomoBridge::setEndpoint(std::string endpoint) {
    const std::string trimmed = trimmedSpacesAndTabs(endpoint);
    // Empty or unchanged input ends here and leaves the connection and any shown error alone.
    if (trimmed.empty() || trimmed == settings().endpoint) co_return;
    // Only a controller on this machine: the secret goes with every request.
    if (!hasEndpointForm(trimmed) || !ControllerEndpoint::parse(trimmed)) {
        assign(lastError_, UserFacingError(Uuid::random(), std::string(endpointInvalidKey)));
        co_return;
    }
    ProxyBridgeSettings next = settings();
    next.endpoint = trimmed;
    setSettings(std::move(next));
    co_await persistSettings();
    if (settings().isEnabled) restart();
}

Task<void> MihomoBridge::setEnforcing(bool on) {
    ProxyBridgeSettings next = settings();
    next.isEnforcing = on;
    setSettings(std::move(next));
    std::optional<UserFacingError> integrationError;
    if (on) {
        // The integration returns nothing and reports trouble through lastError_, so a change
        // across the call is the sign that it failed.
        const std::optional<UserFacingError> before = lastError();
        integrateConfigIfNeeded();
        if (lastError() != before) integrationError = lastError();
    }
    co_await persistSettings();
    // A configuration that could not be patched stays on screen; a successful save does not hide it.
    if (integrationError && !lastError()) assign(lastError_, *integrationError);
    if (on) {
        co_await syncEnforcement();
    } else {
        // Writes an empty block list and asks the core to reload it. The provider lines in the
        // core's configuration stay; uninstallCleanup is what removes those.
        co_await clearEnforcement();
        assign(needsCoreRestart_, false);
    }
}

bool MihomoBridge::setSecret(std::optional<std::string> secret) {
    // Empty text means the same as none, so it is passed to the store as no secret.
    if (secret && secret->empty()) secret.reset();
    try {
        secrets_->setSecret(secret, secretAccount);
    } catch (const std::exception& error) {
        // The local copy is wiped on the failing path as well as on the successful one, so nothing
        // after either call may read it.
        wipeSecret(secret);
        assign(lastError_, UserFacingError::from(error, "Storing proxy controller secret failed", log_));
        return false;
    }
    wipeSecret(secret);
    assign(lastError_, std::nullopt);
    changed_.emit();  // isSecretConfigured may have changed
    if (settings().isEnabled) restart();
    return true;
}

// ---- the connection loop --------------------------------------------------------------------------------

void MihomoBridge::start() {
    // A loop that is already there makes this a no-op, so calling start twice does not open two
    // connections. A bridge that does not manage the local configuration never runs the loop.
    if (!managesLocalConfig_ || loop_) return;
    assign(status_, Status::connecting());
    loop_ = tasks_->spawn(environment_.main, run());
}

void MihomoBridge::stop() {
    if (loop_) loop_.cancel();
    loop_ = {};
    // Cancelling the task does not end a receive that is waiting on the feed's thread; closing the
    // socket does.
    if (socket_) {
        socket_->close();
        socket_.reset();
    }
    assign(status_, Status::disabled());
}

void MihomoBridge::restart() {
    // stop also empties loop_, without which start would return at once and the old endpoint or
    // secret would stay in use.
    stop();
    if (settings().isEnabled) start();
}

// Makes one attempt after another until the task is cancelled. Failures are copied into a text
// inside the handlers because C++ does not allow co_await in a catch block, and both the
// cancellation test and the wait need it.
Task<void> MihomoBridge::run() {
    while (!(co_await taskIsCancelled())) {
        std::optional<std::string> failure;
        try {
            co_await connectOnce();
        } catch (const AttemptFailed& error) {
            failure = error.what();
        } catch (const TaskCancelled&) {
            co_return;
        } catch (const std::exception& error) {
            failure = Redacted::describe(error);
        }
        if (co_await taskIsCancelled()) co_return;
        if (failure) {
            // A status that already says failed is left as it is, so a text that connectOnce has
            // set just before throwing is not replaced.
            if (status().kind != Status::Case::failed) assign(status_, Status::failed(*failure));
            log_.info("Proxy bridge connection ended; retrying");
        }
        // Each attempt that ends without cancellation is followed by the same wait, which keeps a
        // core that is down from being asked in a tight loop. Cancelling ends the wait early.
        if (co_await sleepFor(environment_.clock, retryInterval) == SleepResult::cancelled) co_return;
    }
}

Task<std::optional<std::string>> MihomoBridge::fetchVersion(ControllerEndpoint endpoint, std::optional<std::string> secret,
                                                            bool& unauthorized) {
    // The outcome has three forms. No HTTP answer at all throws, a status other than 200 gives
    // none with this flag telling a 401 from the rest, and a 200 always gives some text.
    unauthorized = false;
    std::shared_ptr<ProxyControllerClient> client = environment_.client;
    // Field by field: g++ 12 destroys temporaries of a braced aggregate twice inside a coroutine.
    ControllerRequest request;
    request.method = "GET";
    request.path = "version";
    request.secret = std::move(secret);
    request.timeout = versionTimeout;
    const ControllerReply reply =
        co_await runOn(*environment_.requests, [&client, &endpoint, &request] { return client->send(endpoint, request); });
    if (!reply.status) throw AttemptFailed(reply.failure.empty() ? "unreachable" : reply.failure);
    if (*reply.status == 401) unauthorized = true;
    if (*reply.status != 200) co_return std::nullopt;
    try {
        const Json body = Json::parse(reply.body);
        if (body.is_object()) {
            const auto it = body.find("version");
            if (it != body.end() && it->is_string()) {
                // The text comes from the controller and goes on to the status and the log, so it
                // is cleaned first. If nothing is left, the "?" below takes its place.
                std::string version = ControllerText::cleaned(it->get<std::string>(), 64);
                if (!version.empty()) co_return version;
            }
        }
    } catch (const std::exception&) {
    }
    // A 200 already shows that the controller accepted the request, so a body without a readable
    // version is not treated as a failure.
    co_return std::string("?");
}

// Returns normally only when the task has been cancelled; any other end is thrown, and run turns
// it into the status text. The cancellation tests after the waits matter because stop may have run
// in the meantime and set a status that must not be overwritten.
Task<void> MihomoBridge::connectOnce() {
    const std::optional<ControllerEndpoint> endpoint = ControllerEndpoint::parse(settings().endpoint);
    if (!endpoint) throw AttemptFailed("bad endpoint");
    std::optional<std::string> secret = storedSecret();

    bool unauthorized = false;
    std::optional<std::string> version = co_await fetchVersion(*endpoint, secret, unauthorized);
    if (co_await taskIsCancelled()) co_return;
    if (!version) {
        // Only a controller that refused the secret is given one found on disk.
        if (!unauthorized) throw AttemptFailed("unexpected controller answer");
        std::optional<std::string> discovered = ProxyControllerDiscovery::discoverSecret(environment_.home);
        if (!discovered) {
            // Set here as well as thrown, because run does not replace a status that is already
            // failed; an older failure text would otherwise hide this one.
            assign(status_, Status::failed(std::string(unauthorizedText)));
            throw AttemptFailed(std::string(unauthorizedText));
        }
        version = co_await fetchVersion(*endpoint, discovered, unauthorized);
        if (co_await taskIsCancelled()) co_return;
        if (!version) {
            assign(status_, Status::failed(std::string(unauthorizedText)));
            throw AttemptFailed(std::string(unauthorizedText));
        }
        try {
            // The secret found on disk is stored only after the controller has accepted it, so a
            // wrong one does not replace the stored one. If storing fails, this connection still
            // goes on with it.
            secrets_->setSecret(discovered, secretAccount);
        } catch (const std::exception&) {
            log_.warning("Could not store the discovered proxy controller secret in the Keychain");
        }
        secret = std::move(discovered);
        changed_.emit();
    }
    assign(status_, Status::connected(*version));
    log_.notice("Proxy bridge connected to mihomo " + *version);

    // Runs before the feed opens so that the provider state has been asked for when the first
    // frame arrives; severing does nothing unless that state is true.
    if (settings().isEnforcing) co_await syncEnforcement();
    if (co_await taskIsCancelled()) co_return;

    std::shared_ptr<ProxyFeedConnector> connector = environment_.feedConnector;
    const ProxyFeedOptions options = environment_.feedOptions;
    const ControllerEndpoint at = *endpoint;
    const std::optional<std::string> feedSecret = secret;
    std::shared_ptr<ProxyFeed> feed;
    std::optional<std::string> openFailure;
    try {
        feed = co_await runOn(*environment_.feed, [&connector, &at, &feedSecret, &options]() -> std::shared_ptr<ProxyFeed> {
            return connector->open(at, feedSecret, options);
        });
    } catch (const ProxyFeedError& error) {
        openFailure = feedFailureText(error);
    }
    if (openFailure) throw AttemptFailed(*openFailure);
    // If stop ran while the feed was being opened, socket_ was still empty and stop had nothing to
    // close. The new feed has to be closed here.
    if (co_await taskIsCancelled()) {
        feed->close();
        co_return;
    }
    // From here on stop and the destructor can close the feed and so wake a waiting receive.
    socket_ = feed;

    // Lives as long as this connection and carries what it has seen from one frame to the next. A
    // reconnect starts with an empty one, which is why the first frame is treated apart below.
    auto diff = std::make_shared<ProxyConnectionDiff>();
    auto reader = std::make_shared<ProxyConnectionsReader>();
    bool firstFrame = true;
    std::optional<std::string> ended;
    while (true) {
        if (co_await taskIsCancelled()) break;
        FeedStep step = co_await runOn(*environment_.feed, [&feed, &diff, &reader]() {
            FeedStep out;
            ProxyFeedFrame frame;
            try {
                frame = feed->receive();
            } catch (const ProxyFeedError& error) {
                out.failure = error;
                return out;
            }
            if (!frame.isText) return out;
            try {
                auto snapshot = reader->read(std::string_view(frame.data));
                // Must come before the connections are moved out of the snapshot in the next
                // statement, or it would compare against an emptied list.
                out.fresh = diff->newConnections(snapshot);
                // A snapshot without a connection list becomes an empty vector, so a usable step
                // always has a list to point to.
                out.all = std::make_shared<const std::vector<ProxyConnection>>(
                    snapshot.connections ? std::move(*snapshot.connections) : std::vector<ProxyConnection>{});
                out.usable = true;
            } catch (const DecodeError&) {
            }
            return out;
        });
        // Tested before the failure: stop closes the feed, and the error that causes would
        // otherwise be reported as a broken connection.
        if (co_await taskIsCancelled()) break;
        if (step.failure) {
            ended = feedFailureText(*step.failure);
            break;
        }
        if (!step.usable) continue;
        // The first frame is included, so blocked connections that were open before the bridge
        // connected are cut too. Those are not recorded, because in that frame each connection
        // looks new.
        co_await severViolatingConnections(step.all, at, secret);
        if (firstFrame) {
            firstFrame = false;
        } else {
            co_await ingest(std::move(step.fresh));
        }
    }
    feed->close();
    // stop may have emptied the member, and a restart may have put the feed of a newer attempt
    // there; that one must stay.
    if (socket_ == feed) socket_.reset();
    if (ended) throw AttemptFailed(*ended);
}

// ---- severing and recording -----------------------------------------------------------------------------

std::vector<char> MihomoBridge::deleteConnections(ProxyControllerClient& client, const ControllerEndpoint& endpoint,
                                                  const std::optional<std::string>& secret,
                                                  const std::vector<std::string>& ids) {
    std::vector<char> closed(ids.size(), 0);  // one byte each: the helpers write side by side
    std::atomic<std::size_t> next{0};
    // The limit is tested before a request starts, not during it. One sent just before the end can
    // still take up to severTimeout longer.
    const auto stopStarting = std::chrono::steady_clock::now() + severBatchTime;
    // A few at once, each bounded, and none started once the batch has had its time: the next frame
    // brings whatever is left, so a slow controller never holds a newly blocked connection for long.
    const auto work = [&] {
        while (std::chrono::steady_clock::now() < stopStarting) {
            // Each index is handed out once, so no two threads write the same entry. Indexes not
            // reached in time keep their 0 and count as failed.
            const std::size_t i = next.fetch_add(1);
            if (i >= ids.size()) return;
            ControllerRequest request;
            request.method = "DELETE";
            request.path = "connections/" + percentEncodedPathSegment(ids[i]);
            request.secret = secret;
            request.timeout = severTimeout;
            closed[i] = client.send(endpoint, request).isSuccess();
            wipeSecret(request.secret);
        }
    };
    std::vector<std::thread> helpers;
    // Counting starts at 1 because the calling thread works too: three ids with a limit of four
    // give two helpers and the caller.
    for (std::size_t k = 1; k < severConcurrency && k < ids.size(); ++k) helpers.emplace_back(work);
    work();
    // The helpers use this function's locals by reference, so they have to end before it returns.
    for (std::thread& helper : helpers) helper.join();
    return closed;
}

Task<void> MihomoBridge::severViolatingConnections(std::shared_ptr<const std::vector<ProxyConnection>> connections,
                                                   ControllerEndpoint endpoint, std::optional<std::string> secret) {
    // An unknown provider state stops severing just as an inactive one does.
    if (!settings().isEnforcing || isProviderActive() != true) co_return;
    if (!enforcementInput) co_return;
    const std::optional<ProxyEnforcementInput> input = enforcementInput();
    if (!input) co_return;
    std::unordered_set<std::string> present;
    present.reserve(connections->size());
    for (const ProxyConnection& c : *connections) present.insert(c.id);
    // Ids that the controller no longer lists are forgotten, which keeps both sets from growing
    // beyond the connections that are alive.
    std::erase_if(killedConnectionIDs_, [&](const std::string& id) { return !present.contains(id); });
    std::erase_if(severFailedIDs_, [&](const std::string& id) { return !present.contains(id); });
    // Connections not tried before go first: one the controller keeps refusing does not hold up the others.
    std::vector<std::string> fresh;
    std::vector<std::string> retried;
    for (const ProxyConnection& c : *connections) {
        // A connection can still be listed after its DELETE succeeded; it gets no second request.
        if (killedConnectionIDs_.contains(c.id)) continue;
        if (!ProxyConnectionMapper::isBlocked(c, *input)) continue;
        (severFailedIDs_.contains(c.id) ? retried : fresh).push_back(c.id);
    }
    std::vector<std::string> ids = std::move(fresh);
    ids.insert(ids.end(), retried.begin(), retried.end());
    // An id cut off here is not marked as closed, so the next frame brings it up again if it is
    // still alive and blocked. With new ids in front, it is the retried ones that are cut first.
    if (ids.size() > severPerFrame) ids.resize(severPerFrame);
    if (ids.empty()) co_return;
    std::shared_ptr<ProxyControllerClient> client = environment_.client;
    const std::vector<char> closed = co_await runOn(*environment_.requests, [&client, &endpoint, &secret, &ids] {
        return deleteConnections(*client, endpoint, secret, ids);
    });
    std::size_t severed = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (closed[i]) {
            killedConnectionIDs_.insert(ids[i]);
            severFailedIDs_.erase(ids[i]);
            ++severed;
        } else {
            severFailedIDs_.insert(ids[i]);
        }
    }
    // One line per frame, however many connections it severed.
    if (severed > 0)
        log_.notice("Severed " + std::to_string(severed) + " live proxy connection(s) that policy now blocks");
    if (severed < ids.size())
        log_.warning("Could not sever " + std::to_string(ids.size() - severed) +
                     " live proxy connection(s) that policy now blocks; trying again with the next update");
}

Task<void> MihomoBridge::ingest(std::vector<ProxyConnection> fresh) {
    if (fresh.empty()) co_return;
    std::vector<std::string> unresolved;
    std::unordered_set<std::string> asked;
    for (const ProxyConnection& c : fresh) {
        const auto& path = c.metadata.processPath;
        // Each path is asked for once per frame: five new connections of one unknown program lead
        // to one lookup. Connections without a path need none.
        if (!path || path->empty() || attributionCache_.contains(*path) || !asked.insert(*path).second) continue;
        unresolved.push_back(*path);
    }
    if (!unresolved.empty()) {
        auto resolve = environment_.resolveAttribution;
        // Results stand in the same order as unresolved, so the index pairs them again below. The
        // lookup runs on the requests executor because inspecting a program can take time.
        std::vector<ProxyConnectionMapper::Attribution> results =
            co_await runOn(*environment_.requests, [&resolve, &unresolved] {
                std::vector<ProxyConnectionMapper::Attribution> out;
                out.reserve(unresolved.size());
                for (const std::string& path : unresolved) out.push_back(resolve(path));
                return out;
            });
        // The cache is emptied as a whole instead of entry by entry when the new results would
        // take it past the limit.
        if (results.size() + attributionCache_.size() > attributionCacheLimit) attributionCache_.clear();
        for (std::size_t i = 0; i < unresolved.size() && i < results.size(); ++i)
            attributionCache_[unresolved[i]] = std::move(results[i]);
    }
    const Date now = environment_.clock.currentDate();
    // Reads the cache alone and never starts an inspection, so building the events does no slow
    // work here.
    const ProxyConnectionMapper::Attribute lookUp = [this](const std::string& path) -> std::optional<ProxyConnectionMapper::Attribution> {
        const auto it = attributionCache_.find(path);
        if (it == attributionCache_.end()) return std::nullopt;
        return it->second;
    };
    ActivityBatch batch;
    for (const ProxyConnection& c : fresh)
        if (std::optional<ActivityEvent> event = ProxyConnectionMapper::event(c, now, lookUp)) batch.events.push_back(std::move(*event));
    // The events of one frame are handed over together, and a frame that yields none causes no
    // call.
    if (!batch.events.empty() && activity_) activity_(std::move(batch));
}

// ---- enforcement ----------------------------------------------------------------------------------------

Task<void> MihomoBridge::syncEnforcement() {
    if (!settings().isEnforcing) co_return;
    if (!enforcementInput) co_return;
    const std::optional<ProxyEnforcementInput> input = enforcementInput();
    // Without an input the file stays as it was written last; an empty list would lift the blocks
    // instead.
    if (!input) co_return;
    ProxyRuleCompiler::ClassicalPayload payload =
        ProxyRuleCompiler::classicalPayload(input->globalBlacklist, input->apps, input->optedOutBundlePaths);
    co_await writePayload(std::move(payload.lines));
}

Task<void> MihomoBridge::clearEnforcement() { co_await writePayload({}); }

Task<void> MihomoBridge::writePayload(std::vector<std::string> lines) {
    if (!managesLocalConfig_) co_return;
    const fs::path path = providerFilePath();
    std::optional<std::string> failure;
    std::exception_ptr error;
    // The path can come from the settings or from a configuration file, so it is checked before
    // anything there is replaced.
    if (!ProxyFiles::mayWriteProviderFile(path)) {
        failure = "not a Harrowmet block list file";
    } else if (coreHome_ && !ProxyFiles::isInside(path, *coreHome_)) {
        failure = "outside the proxy core's folder";
    } else {
        try {
            std::error_code ignored;
            fs::create_directories(path.parent_path(), ignored);
            ProxyFiles::replaceAtomically(path, ProxyFiles::providerFileText(lines));
        } catch (const std::exception& e) {
            failure = "file not written";
            error = std::current_exception();
        }
    }
    if (failure) {
        assign(lastEnforcementError_, failure);
        // After a failed write it is no longer known what the core enforces. The unknown state
        // also suspends severing until a later refresh succeeds.
        assign(isProviderActive_, std::nullopt);
        if (error)
            log_.error("Writing proxy block list failed", error);
        else
            log_.error("Writing proxy block list failed: " + *failure);
        co_return;
    }
    // The file has to be in place first, because the refresh is what makes the core read it. A
    // core that does not answer is not a write error, so lastEnforcementError_ is cleared either
    // way and just the log line differs.
    const bool refreshed = co_await refreshProvider();
    assign(lastEnforcementError_, std::nullopt);
    if (refreshed)
        log_.notice("Proxy enforcement synced: " + std::to_string(lines.size()) + " block rules");
    else
        log_.notice("Proxy enforcement written, core not refreshed: " + std::to_string(lines.size()) + " block rules");
}

Task<bool> MihomoBridge::refreshProvider() {
    const std::optional<ControllerEndpoint> endpoint = ControllerEndpoint::parse(settings().endpoint);
    if (!endpoint) co_return false;
    std::shared_ptr<ProxyControllerClient> client = environment_.client;
    // Field by field: g++ 12 destroys temporaries of a braced aggregate twice inside a coroutine.
    ControllerRequest request;
    request.method = "PUT";
    request.path = std::string(providerRefreshPath);
    request.secret = storedSecret();
    request.timeout = requestTimeout;
    const ControllerEndpoint at = *endpoint;
    const ControllerReply reply =
        co_await runOn(*environment_.requests, [&client, &at, &request] { return client->send(at, request); });
    // No answer says nothing about the provider, so the last known state is kept. An answer always
    // changes it: success to true, 404 to false and any other status to unknown.
    if (!reply.status) co_return false;
    if (reply.isSuccess()) {
        assign(isProviderActive_, true);
        // The core has just shown that it knows the provider, so it has loaded the patched
        // configuration and needs no restart.
        assign(needsCoreRestart_, false);
        co_return true;
    }
    if (*reply.status == 404) {
        assign(isProviderActive_, false);
        log_.warning("Proxy core does not know the Harrowmet rule provider (404); enforcement not applied");
        co_return false;
    }
    assign(isProviderActive_, std::nullopt);
    co_return false;
}

// Works in two stages. First it takes over the provider path from a configuration that is already
// integrated, then it patches the configuration of the running core if that is a different file.
// Failures do not reach the caller as exceptions from the patching itself; they end in lastError_.
void MihomoBridge::integrateConfigIfNeeded() {
    if (!managesLocalConfig_) return;
    const std::optional<ProxyControllerDiscovery::RunningCore> core = environment_.runningCore();
    // Not reset when no core is running, so the folder of a core seen earlier remains the place
    // for the block list.
    if (core) coreHome_ = core->home;

    // An integration already made: the bridge writes where that configuration reads.
    std::optional<fs::path> adopted;
    if (const std::optional<fs::path> integrated = ProxyControllerDiscovery::integratedConfigURL(environment_.home)) {
        if (const std::optional<std::string> text = ProxyControllerDiscovery::readText(*integrated)) {
            if (const std::optional<std::string> path = ProxyYAMLPatcher::providerPath(*text)) {
                if (settings().providerFilePath != *path) {
                    ProxyBridgeSettings next = settings();
                    next.providerFilePath = *path;
                    setSettings(std::move(next));
                }
                std::error_code error;
                // Resolved so that the comparison with the running core's file below also holds
                // when one of them is reached through a symbolic link.
                adopted = fs::canonical(*integrated, error);
                if (error) adopted = *integrated;
            }
        }
    }
    // Without a running core there is no configuration to patch; a path adopted above still takes
    // effect.
    if (!core) return;
    std::error_code error;
    const fs::path resolved = fs::canonical(core->config, error);
    if (error) return;
    // The running core reads another file than the adopted one: that file needs the lines too.
    if (adopted && *adopted == resolved) return;
    // Reading, patching and replacing all use the resolved path, so the work is done on the real
    // file and not on a link to it.
    const std::optional<std::string> text = ProxyControllerDiscovery::readText(resolved);
    if (!text) return;

    fs::path path = providerFilePath();
    // The core loads providers only from inside its home folder.
    if (!ProxyFiles::isInside(path, core->home)) path = core->home / "harrowmet-block.yaml";

    const ProxyYAMLPatcher::Outcome outcome = ProxyYAMLPatcher::ensureIntegration(*text, path.string());
    if (const auto* refusal = std::get_if<ProxyYAMLPatcher::Refusal>(&outcome)) {
        log_.error("Patching the proxy config failed: " + std::string(ProxyYAMLPatcher::describe(*refusal)));
        assign(lastError_, UserFacingError(Uuid::random(), std::string(patchRefusedKey)));
        return;
    }
    const auto& patch = std::get<ProxyYAMLPatcher::Patch>(outcome);
    // The lines are already there, so there is no backup, no write and no call for a restart.
    if (!patch.changed) return;
    if (!ProxyFiles::mayReplace(resolved)) {
        log_.error("Patching the proxy config failed: the file is not this user's to write");
        assign(lastError_, UserFacingError(Uuid::random(), std::string(patchRefusedKey)));
        return;
    }
    // The patched text is checked while it is still in memory. The file on disk is not touched
    // until the ownership check and this one have both passed.
    if (!ProxyYAMLPatcher::verifiesAsIntegrated(patch.text, path.string())) {
        log_.error("Patching the proxy config failed: the patched configuration does not read back as intended");
        assign(lastError_, UserFacingError(Uuid::random(), std::string(patchRefusedKey)));
        return;
    }
    try {
        // The order matters: if the backup throws, the replacement is skipped and the
        // configuration stays as it was.
        ProxyFiles::backup(resolved, environment_.clock.currentDate());
        ProxyFiles::replaceAtomically(resolved, patch.text);
    } catch (const std::exception& e) {
        assign(lastError_, UserFacingError::from(e, "Patching the proxy config failed", log_));
        return;
    }
    // The path enters the settings once the configuration names it, so the bridge writes where the
    // core will read. setEnforcing saves the settings after this call.
    ProxyBridgeSettings next = settings();
    next.providerFilePath = path.string();
    setSettings(std::move(next));
    // The running core still works with the configuration it loaded before the patch.
    // refreshProvider clears this flag once the provider answers.
    assign(needsCoreRestart_, true);
    log_.notice("Integrated the Harrowmet rule provider into the proxy config (backup written)");
}

Task<void> MihomoBridge::uninstallCleanup() {
    ProxyBridgeSettings next = settings();
    // Switched off before the first wait, so a connection loop that is still running cannot write
    // the block list again through syncEnforcement.
    next.isEnforcing = false;
    setSettings(std::move(next));
    assign(needsCoreRestart_, false);
    co_await persistSettings();
    // Emptied while the configuration still names the provider, so a running core can drop the
    // rules at once through the refresh.
    co_await clearEnforcement();
    if (!managesLocalConfig_) co_return;
    std::optional<fs::path> running;
    if (const auto core = environment_.runningCore()) running = core->config;
    // Each file is handled by itself: one that cannot be read, needs no change or may not be
    // written does not keep the others from being cleaned.
    for (const fs::path& file : ProxyControllerDiscovery::integratedConfigURLs(environment_.home, running)) {
        const std::optional<std::string> text = ProxyControllerDiscovery::readText(file);
        if (!text) continue;
        const ProxyYAMLPatcher::Patch cleaned = ProxyYAMLPatcher::removeIntegration(*text);
        // A file without the integration is left alone and gets no backup.
        if (!cleaned.changed) continue;
        if (!ProxyFiles::mayReplace(file)) {
            log_.error("Removing the proxy config integration failed: the file is not this user's to write");
            assign(lastError_, UserFacingError(Uuid::random(), std::string(patchRefusedKey)));
            continue;
        }
        try {
            ProxyFiles::backup(file, environment_.clock.currentDate());
            ProxyFiles::replaceAtomically(file, cleaned.text);
            log_.notice("Removed the Harrowmet block from a proxy config (backup written)");
        } catch (const std::exception& e) {
            assign(lastError_, UserFacingError::from(e, "Removing the proxy config integration failed", log_));
        }
    }
}

}  // namespace harrowmet
