#pragma once

// A stand-in for a mihomo core's external controller, on 127.0.0.1 with a port of its own choosing,
// answering as the core's controller does:
//   GET /version                 200 {"version": ...}; 401 {"message":"Unauthorized"} for a wrong or
//                                missing secret (when it has one)
//   PUT /providers/rules/<name>  204 after reading the provider file from disk; 404 for a provider
//                                the loaded configuration does not declare; 503 when the file does
//                                not parse
//   DELETE /connections/<id>     always 204 (the id is recorded, percent-decoded)
//   GET /connections (WebSocket) a snapshot at once, then one per interval
// and a "restart" that loads a configuration file as the core does: a file provider is declared
// only when its path lies inside the core's home folder.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harrowmet::testing {

class FakeMihomoController {
public:
    enum class FeedMode { normal, stall, closeAfterFirst, oversized, binaryFirst };

    explicit FakeMihomoController(std::filesystem::path home);
    ~FakeMihomoController();
    FakeMihomoController(const FakeMihomoController&) = delete;
    FakeMihomoController& operator=(const FakeMihomoController&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& home() const { return home_; }

    void setSecret(std::optional<std::string> secret);
    void setVersion(std::string version);
    /// The JSON text of each feed frame; read again for every frame.
    void setSnapshot(std::string json);
    void setInterval(std::chrono::milliseconds interval);
    void setFeedMode(FeedMode mode, std::size_t oversizedBytes = 0);

    /// Loads the configuration as the core does at a restart: reads it with a YAML parser, declares
    /// each file provider whose path (relative paths from the home folder) lies inside the home
    /// folder. False when the file does not parse.
    bool restart(const std::filesystem::path& configuration);
    /// Declares a provider without a configuration.
    void declareProvider(std::string name, std::filesystem::path file);

    struct Seen {
        std::vector<std::string> deletedIds;
        std::vector<std::string> refreshedProviders;  // accepted refreshes, in order
        int versionRequests = 0;
        int refreshRequests = 0;
        int feedsOpened = 0;
        std::vector<std::string> authorizations;  // every Authorization header received
        std::vector<std::string> targets;         // every request target received
        /// Payload lines of the last accepted refresh.
        std::vector<std::string> loadedRules;
    };
    Seen seen() const;
    /// Waits until `predicate(seen())` holds, at most `limit`.
    bool waitFor(const std::function<bool(const Seen&)>& predicate,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    /// Closes every open feed from the controller's side.
    void closeFeeds();

private:
    struct Impl;
    std::filesystem::path home_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace harrowmet::testing
