#pragma once

// The featured-applications page: the list the maker's web service offers, decoded leniently (a
// malformed element is left out, a missing optional field is empty), with the page's load states.
// Without a configured service address nothing is fetched and the list is empty.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskScope.h"

namespace harrowmet {

struct FeaturedApp {
    std::string slug;
    std::string nameZh;
    std::string nameEn;
    std::string introZh;
    std::string introEn;
    std::string icon;
    std::string homepageZh;
    std::string homepageEn;
    std::int64_t stars = 0;
    std::string bundleId;
    std::string downloadURLString;
    std::string badgeZh;
    std::string badgeEn;
    friend bool operator==(const FeaturedApp&, const FeaturedApp&) = default;

    const std::string& name(bool prefersChinese) const { return prefersChinese ? nameZh : nameEn; }
    /// The Chinese text where the interface is Chinese and one was given, else the English one: a
    /// Chinese page falls back to English, an English page never shows Chinese.
    const std::string& intro(bool prefersChinese) const;
    const std::string& badge(bool prefersChinese) const;
    std::optional<std::string> homepage(bool prefersChinese) const;
    std::optional<std::string> iconURL() const;
    /// The download address, else the home page.
    std::optional<std::string> download(bool prefersChinese) const;
    std::int64_t clampedStars() const { return stars < 0 ? 0 : stars > 5 ? 5 : stars; }
};

struct FeaturedAppsResponse {
    bool ok = false;
    std::vector<FeaturedApp> apps;
};

namespace FeaturedAppsDecoder {
/// None when the body is not a JSON object with a Boolean "ok".
std::optional<FeaturedAppsResponse> decode(std::string_view body);
/// An element of "apps"; none when it lacks a text "slug", "name_zh" or "name_en".
std::optional<FeaturedApp> decodeApp(const std::string& elementJson);
}  // namespace FeaturedAppsDecoder

/// The text kept as a web address: a scheme of http or https (any case); none otherwise.
std::optional<std::string> webURL(const std::string& text);

struct FeaturedEntry {
    FeaturedApp app;
    /// The installed application's desktop entry, found when the list was loaded.
    std::optional<std::string> installedPath;
    friend bool operator==(const FeaturedEntry&, const FeaturedEntry&) = default;
};

class FeaturedAppsModel {
public:
    enum class LoadCase { loading, loaded, failed };
    struct Reply {
        int status = 0;
        std::string body;
    };
    /// Sends the GET; throws on a transport failure or time-out.
    using Fetch = std::function<Task<Reply>(std::string url, std::chrono::milliseconds timeout)>;
    /// The desktop entry of an installed application with this identifier, if any.
    using FindInstalled = std::function<std::optional<std::string>(const std::string& bundleId)>;

    static constexpr std::chrono::milliseconds timeout{10'000};

    /// `serviceBase`: "https://host" of the maker's web service; empty when none is configured.
    FeaturedAppsModel(Executor& main, std::string serviceBase, Fetch fetch, FindInstalled findInstalled);
    ~FeaturedAppsModel();

    /// The endpoint's address; none without a configured service.
    std::optional<std::string> endpoint() const;

    LoadCase loadCase() const { return loadCase_; }
    const std::vector<FeaturedEntry>& entries() const { return entries_; }
    int attempt() const { return attempt_; }

    /// The page came on screen: loads again, keeping what it shows until the load ends.
    void appeared();
    /// After a failure: shows loading and loads again.
    void retry();
    Task<void> load();

    std::function<void()> changed;

private:
    void announce() {
        if (changed) changed();
    }
    Executor& main_;
    std::string serviceBase_;
    Fetch fetch_;
    FindInstalled findInstalled_;
    LoadCase loadCase_ = LoadCase::loading;
    std::vector<FeaturedEntry> entries_;
    int attempt_ = 0;
    TaskScope loads_;
};

/// The build's address of the maker's web service (empty by default).
std::string configuredFeaturedServiceBase();

}  // namespace harrowmet
