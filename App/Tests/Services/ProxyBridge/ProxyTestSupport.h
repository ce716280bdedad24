/*
 * Replaces the disk, settings, secrets and controller with versions that a test can fill, inspect
 * and make fail. The stores keep their rows in public maps, and their flags turn calls into
 * exceptions. The scripted client logs each request and then asks a replaceable function for the
 * reply. The connector gives all its feeds the same queue, so frames may be pushed before or after
 * a feed is opened.
 */
#pragma once

// Small pieces shared by the proxy bridge's tests: a private folder, settings and secrets in memory,
// and a scripted controller for tests that run on a virtual clock.

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/Services/ProxyBridge/ProxyConnectionFeed.h"
#include "Application/Services/ProxyBridge/ProxyControllerClient.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet::testing {

/// A private temporary folder, removed with everything in it at the end.
struct ProxyTempFolder {
    std::filesystem::path path;
    ProxyTempFolder() {
        // mkdtemp replaces the six X characters in this string's own buffer, so the string holds
        // the real name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "harrowmet-proxy-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        // Resolves links in the temporary folder's path, so that tests can compare it with paths
        // that the code under test has resolved itself.
        path = std::filesystem::canonical(pattern);
    }
    ~ProxyTempFolder() {
        // The overload with an error code doesn't throw for a file it can't remove; an exception
        // leaving a destructor would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path write(const std::string& relative, const std::string& text) const {
        const auto file = path / relative;
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and can be read as soon as write returns. Existing content is replaced.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
};

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class MemorySettings final : public SettingsRepository {
public:
    std::map<std::string, std::string> rows;
    bool failsWrites = false;
    int writes = 0;

    // The name is taken by value because a coroutine's body may still run after the caller's
    // argument is gone.
    Task<std::optional<std::string>> storedJSON(std::string name) override {
        const auto it = rows.find(name);
        if (it == rows.end()) co_return std::nullopt;
        co_return it->second;
    }
    Task<void> storeJSON(std::string name, std::optional<std::string> json) override {
        // Counted before the failure check, so refused writes are included; the rows themselves
        // stay as they were.
        ++writes;
        if (failsWrites) throw std::runtime_error("disk full");
        // No value removes the row, so a later read gives nullopt rather than an empty text.
        if (json)
            rows[name] = *json;
        else
            rows.erase(name);
        co_return;
    }
};

class MemorySecrets final : public SecretsStore {
public:
    std::map<std::string, std::string> items;
    bool failsWrites = false;
    bool failsReads = false;
    // Held by the methods only. A test that touches the items or flags directly must do so while
    // no other thread is calling in, or take this lock itself.
    mutable std::mutex mutex;

    std::optional<std::string> secret(std::string_view account) override {
        std::lock_guard lock(mutex);
        // An unreadable store throws, while a missing item gives nullopt, so tests can check that
        // the two are kept apart.
        if (failsReads) throw SecretsError::keychain(SecretsStatus::notAvailable);
        const auto it = items.find(std::string(account));
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void setSecret(const std::optional<std::string>& secret, std::string_view account) override {
        std::lock_guard lock(mutex);
        if (failsWrites) throw SecretsError::keychain(SecretsStatus::notAvailable);
        if (secret)
            items[std::string(account)] = *secret;
        else
            items.erase(std::string(account));
    }
    // Names come out in the map's sorted order. failsReads has no effect here: accounts can be
    // listed even while reading a secret fails.
    std::vector<std::string> accounts() override {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [k, v] : items) out.push_back(k);
        return out;
    }
};

/// Answers controller requests from a script: by "<METHOD> <path>", a status (none: no answer).
class ScriptedControllerClient final : public ProxyControllerClient {
public:
    struct Sent {
        std::string method;
        std::string path;
        std::optional<std::string> secret;
    };
    // By default a healthy controller: "version" gets 200 with a body, anything else 204. Replace
    // it only while no send is running, because the lock that guards it is private.
    std::function<ControllerReply(const ControllerRequest&)> answer = [](const ControllerRequest& r) {
        ControllerReply reply;
        if (r.path == "version") {
            reply.status = 200;
            reply.body = R"({"version":"v1.18.0"})";
        } else {
            reply.status = 204;
        }
        return reply;
    };
    std::vector<Sent> sent;

    /// Severing sends from a few threads at once.
    ControllerReply send(const ControllerEndpoint&, const ControllerRequest& request) override {
        // The function is copied under the lock and called after it is released. A script may
        // therefore call count(), which takes the same non-recursive lock, or block while other
        // threads send. The request is already logged by then, so such a count includes it.
        std::function<ControllerReply(const ControllerRequest&)> reply;
        {
            std::lock_guard lock(mutex_);
            sent.push_back({request.method, request.path, request.secret});
            reply = answer;
        }
        return reply(request);
    }
    // Matches the start of the path, so count("DELETE", "connections/") covers the closing of any
    // connection, whatever its id.
    int count(const std::string& method, const std::string& pathPrefix) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& s : sent)
            if (s.method == method && s.path.starts_with(pathPrefix)) ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
};

/// Feeds handed out by a scripted connector: each receive takes the next queued frame; an empty
/// queue ends the feed (closed), so that tests on one thread never block.
class ScriptedFeed final : public ProxyFeed {
public:
    // Shares the connector's queue instead of copying it: frames pushed after opening still
    // arrive, and a frame taken by one feed is gone for the others.
    explicit ScriptedFeed(std::shared_ptr<std::deque<ProxyFeedFrame>> frames) : frames_(std::move(frames)) {}
    ProxyFeedFrame receive() override {
        // After close, frames still queued are left for the next feed that the connector opens.
        if (closed_ || frames_->empty()) throw ProxyFeedError(ProxyFeedError::Kind::closed, "feed closed");
        ProxyFeedFrame f = std::move(frames_->front());
        frames_->pop_front();
        return f;
    }
    void close() override { closed_ = true; }

private:
    std::shared_ptr<std::deque<ProxyFeedFrame>> frames_;
    bool closed_ = false;
};

class ScriptedFeedConnector final : public ProxyFeedConnector {
public:
    std::shared_ptr<std::deque<ProxyFeedFrame>> frames = std::make_shared<std::deque<ProxyFeedFrame>>();
    int opened = 0;
    bool refuses = false;
    std::unique_ptr<ProxyFeed> open(const ControllerEndpoint&, const std::optional<std::string>&,
                                    const ProxyFeedOptions&) override {
        // Counts attempts, refused ones included, so tests can check how often a reconnect was
        // tried.
        ++opened;
        if (refuses) throw ProxyFeedError(ProxyFeedError::Kind::refused, "refused");
        return std::make_unique<ScriptedFeed>(frames);
    }
    // Queues a text frame; a binary one has to be added to frames directly with isText false.
    void push(std::string json) { frames->push_back({true, std::move(json)}); }
};

}  // namespace harrowmet::testing
