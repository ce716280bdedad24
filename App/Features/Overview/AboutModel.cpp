/*
 * Turns build-time macros into the version line and links of an about page. BuildInfo::current()
 * collects the macros into a value, and the functions in AboutModel work from that value alone, so
 * they can be called with any build data. Links that lack their base data come out as nullopt and
 * are dropped by links().
 */
#include "Features/Overview/AboutModel.h"

#include "Features/Overview/OverviewKeys.h"

#ifndef HARROWMET_VERSION
// These fallbacks let the code compile when the build does not define a macro.
#define HARROWMET_VERSION ""
#endif
#ifndef HARROWMET_BUILD_NUMBER
#define HARROWMET_BUILD_NUMBER ""
#endif
#ifndef HARROWMET_WEBSITE_URL
#define HARROWMET_WEBSITE_URL ""
#endif
#ifndef HARROWMET_SUPPORT_EMAIL
#define HARROWMET_SUPPORT_EMAIL ""
#endif

namespace harrowmet {
namespace {

std::optional<std::string> page(const BuildInfo& build, const std::string& path) {
    if (build.website.empty()) return std::nullopt;
    std::string base = build.website;
    // Adds a slash only if the base lacks one, so "base" and "base/" both give "base/path". The
    // empty check above must come first, since back() on an empty string is undefined.
    if (base.back() != '/') base += '/';
    return base + path;
}

}  // namespace

BuildInfo BuildInfo::current() {
    BuildInfo info;
    // An empty macro leaves the default of BuildInfo in place.
    if (std::string(HARROWMET_VERSION).size()) info.version = HARROWMET_VERSION;
    if (std::string(HARROWMET_BUILD_NUMBER).size()) info.buildNumber = HARROWMET_BUILD_NUMBER;
    info.website = HARROWMET_WEBSITE_URL;
    info.supportEmail = HARROWMET_SUPPORT_EMAIL;
    return info;
}

namespace AboutModel {

// Version "1.2" with build "34" gives "1.2 (34)"; an empty version reads as "0", and an empty
// build number drops the brackets.
std::string versionLine(const BuildInfo& build) {
    std::string line = build.version.empty() ? std::string("0") : build.version;
    if (!build.buildNumber.empty()) line += " (" + build.buildNumber + ")";
    return line;
}

std::optional<std::string> websiteURL(const BuildInfo& build, const std::string& firstPreferredLanguage) {
    // rfind with position 0 is a prefix test: "zh-Hans" selects the first path, while "en", or no
    // language at all, selects the second.
    return page(build, firstPreferredLanguage.rfind("zh", 0) == 0 ? "harrowmet/" : "harrowmet/en/");
}

std::vector<AboutLink> links(const BuildInfo& build, const std::string& firstPreferredLanguage) {
    std::vector<AboutLink> rows;
    // A row that would open nothing is left out rather than shown dead.
    const auto add = [&rows](std::string_view key, std::optional<std::string> url) {
        if (url) rows.push_back({std::string(key), std::move(url)});
    };
    add(OverviewKeys::aboutWebsite, websiteURL(build, firstPreferredLanguage));
    // Depends on the support address alone, so this row can appear even when there is no website.
    add(OverviewKeys::aboutContact,
        build.supportEmail.empty() ? std::nullopt : std::optional<std::string>("mailto:" + build.supportEmail));
    add(OverviewKeys::aboutPrivacy, page(build, "harrowmet/privacy.html"));
    add(OverviewKeys::aboutTerms, page(build, "harrowmet/terms.html"));
    return rows;
}

}  // namespace AboutModel
}  // namespace harrowmet
