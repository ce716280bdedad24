/*
 * Fetches a list of applications from a web service, decodes it leniently and keeps it with a load
 * state for a page to show. A load runs from endpoint() through the fetch function and the decoder
 * to the installed-application lookup, then replaces the entries in one step. The state and
 * entries change together before announce() tells the listener, which then reads them back. Loads
 * run in one task scope that is cancelled before a new load starts and when the model is
 * destroyed.
 */
#include "Features/Overview/FeaturedAppsModel.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "Application/Support/LenientNumber.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"

#ifndef HARROWMET_FEATURED_URL
// Used only when the build does not define the macro itself; configuredFeaturedServiceBase() hands
// the value on.
#define HARROWMET_FEATURED_URL ""
#endif

namespace harrowmet {
namespace {

using Json = nlohmann::json;

// A missing key and a value of another type, such as a number or null, both give none, so callers
// need no separate type check.
std::optional<std::string> requiredText(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return logging_detail::validUtf8(it->get<std::string>());
}

std::string optionalText(const Json& object, const char* key) { return requiredText(object, key).value_or(""); }

/// An integer; else a number truncated toward zero; else a decimal integer in a string; else 0.
std::int64_t lenientStars(const Json& object) {
    // The order of the type tests matters: the JSON library counts an unsigned value as an integer
    // too, and it needs its own range check before it can become signed.
    const auto it = object.find("stars");
    if (it == object.end()) return 0;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            const auto value = it->get<std::uint64_t>();
            // An unsigned value above 9223372036854775807 would turn negative in the cast, so it
            // stops at that maximum.
            return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(value);
        }
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        // Truncation drops the fraction toward zero, so 4.9 becomes 4 and -4.9 becomes -4.
        // Infinity and NaN pass through trunc unchanged and are caught by the next test.
        const double value = std::trunc(it->get<double>());
        if (!std::isfinite(value)) return 0;
        // Beyond the 64-bit range: the nearest end of it.
        if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        // The limits lie a little inside the real range of about 9.223e18, because casting a
        // double that does not fit a 64-bit integer is undefined behaviour.
        if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(value);
    }
    if (it->is_string()) return signedDecimalOrZero(it->get<std::string>());
    return 0;
}

// Decides whether one list element becomes an application. The three required texts are read
// before anything is stored, and one missing text rejects the whole element; a missing or wrongly
// typed optional field only becomes empty text, and stars become 0.
std::optional<FeaturedApp> appFrom(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    FeaturedApp app;
    auto slug = requiredText(element, "slug");
    auto nameZh = requiredText(element, "name_zh");
    auto nameEn = requiredText(element, "name_en");
    if (!slug || !nameZh || !nameEn) return std::nullopt;
    app.slug = std::move(*slug);
    app.nameZh = std::move(*nameZh);
    app.nameEn = std::move(*nameEn);
    app.introZh = optionalText(element, "intro_zh");
    app.introEn = optionalText(element, "intro_en");
    app.icon = optionalText(element, "icon");
    app.homepageZh = optionalText(element, "homepage_zh");
    app.homepageEn = optionalText(element, "homepage_en");
    app.stars = lenientStars(element);
    app.bundleId = optionalText(element, "bundle_id");
    app.downloadURLString = optionalText(element, "download_url");
    app.badgeZh = optionalText(element, "badge_zh");
    app.badgeEn = optionalText(element, "badge_en");
    return app;
}

// The last argument turns exceptions off, so malformed JSON comes back as a discarded value that
// callers have to test for. The null argument means no parser callback.
Json parse(std::string_view body) { return Json::parse(body.begin(), body.end(), nullptr, false); }

}  // namespace

// Checks the form of an address without rewriting it. The scheme is lowered in a copy only, so an
// address that begins with "HTTPS:" passes and is returned with its capitals, while "mailto:" text
// or text without a colon gives none.
std::optional<std::string> webURL(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string scheme = text.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // A bare "http:" has nothing after the colon and is refused.
    if (text.size() == colon + 1) return std::nullopt;
    // Spaces, control characters and DEL are refused anywhere in the text. The loop variable is
    // unsigned so that bytes of 0x80 and above, as in UTF-8 text, do not compare as negative
    // numbers and get refused with them.
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7F) return std::nullopt;
    return text;
}

const std::string& FeaturedApp::intro(bool prefersChinese) const {
    return prefersChinese && !introZh.empty() ? introZh : introEn;
}

const std::string& FeaturedApp::badge(bool prefersChinese) const {
    return prefersChinese && !badgeZh.empty() ? badgeZh : badgeEn;
}

// The fallback depends on validity and not just on presence: a Chinese address that webURL()
// refuses also leads to the English one. An English page never tries the Chinese address.
std::optional<std::string> FeaturedApp::homepage(bool prefersChinese) const {
    if (prefersChinese)
        if (auto chinese = webURL(homepageZh)) return chinese;
    return webURL(homepageEn);
}
std::optional<std::string> FeaturedApp::iconURL() const { return webURL(icon); }
// A download address that is present but not http or https counts as missing, so the result can
// still be none when the home page fails the same check.
std::optional<std::string> FeaturedApp::download(bool prefersChinese) const {
    if (auto url = webURL(downloadURLString)) return url;
    return homepage(prefersChinese);
}

namespace FeaturedAppsDecoder {

// Being strict about "ok" but lenient about "apps" keeps a wrong reply apart from an empty list.
// With three elements of which one lacks "slug", the result holds two applications in their
// original order; a missing or non-array "apps" gives an empty list.
std::optional<FeaturedAppsResponse> decode(std::string_view body) {
    const Json root = parse(body);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    const auto ok = root.find("ok");
    if (ok == root.end() || !ok->is_boolean()) return std::nullopt;
    FeaturedAppsResponse response;
    // A false value is still a successful decode; load() is what turns it into a failure.
    response.ok = ok->get<bool>();
    const auto apps = root.find("apps");
    if (apps != root.end() && apps->is_array())
        for (const Json& element : *apps)
            if (auto app = appFrom(element)) response.apps.push_back(std::move(*app));
    return response;
}

std::optional<FeaturedApp> decodeApp(const std::string& elementJson) {
    const Json element = parse(elementJson);
    if (element.is_discarded()) return std::nullopt;
    return appFrom(element);
}

}  // namespace FeaturedAppsDecoder

FeaturedAppsModel::FeaturedAppsModel(Executor& main, std::string serviceBase, Fetch fetch, FindInstalled findInstalled)
    : main_(main), serviceBase_(std::move(serviceBase)), fetch_(std::move(fetch)), findInstalled_(std::move(findInstalled)) {}

// A suspended load still refers to this object and would write its members on resuming, so it is
// cancelled before they go away.
FeaturedAppsModel::~FeaturedAppsModel() { loads_.cancelAll(); }

std::optional<std::string> FeaturedAppsModel::endpoint() const {
    if (serviceBase_.empty()) return std::nullopt;
    // Trailing slashes are removed from a copy, so a base written with or without them gives the
    // same address with a single slash before "api".
    std::string base = serviceBase_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/apps.php?exclude=harrowmet";
}

// Cancelling first keeps an older, slower reply from replacing the result of a newer load. The
// load state is left alone, so a list already on show does not give way to a loading line.
void FeaturedAppsModel::appeared() {
    loads_.cancelAll();
    loads_.spawn(main_, load());
}

void FeaturedAppsModel::retry() {
    // The loading state is announced before the new load starts, so listeners see it even if the
    // load finishes quickly.
    loadCase_ = LoadCase::loading;
    ++attempt_;
    announce();
    appeared();
}

// Ends in loaded or failed with one announcement, unless it is cancelled. A failure leaves
// entries_ as they were, so readers have to check loadCase() before using them.
Task<void> FeaturedAppsModel::load() {
    const std::optional<std::string> url = endpoint();
    if (!url || !fetch_) {
        // With no address or no fetch function there is nothing to wait for; this counts as a
        // finished load with no entries, not as a failure.
        entries_.clear();
        loadCase_ = LoadCase::loaded;
        announce();
        co_return;
    }
    std::optional<FeaturedAppsResponse> response;
    try {
        const Reply reply = co_await fetch_(*url, timeout);
        // Any other status leaves the response unset, which ends in the failed state below just as
        // an undecodable body does.
        if (reply.status == 200) response = FeaturedAppsDecoder::decode(reply.body);
    } catch (const TaskCancelled&) {
        // Cancellation has to be caught ahead of the general handler. Otherwise a load replaced by
        // appeared() would be recorded as failed and overwrite the state of its successor.
        throw;
    } catch (...) {
        response.reset();
    }
    if (!response || !response->ok) {
        loadCase_ = LoadCase::failed;
        announce();
        co_return;
    }
    // The new list is built aside and moved in whole, so entries() never exposes a partly filled
    // list.
    std::vector<FeaturedEntry> entries;
    for (FeaturedApp& app : response->apps) {
        FeaturedEntry entry{std::move(app), std::nullopt};
        // The identifier is read from entry.app because the application has just been moved there.
        // Without an identifier or a lookup function the entry simply counts as not installed.
        if (!entry.app.bundleId.empty() && findInstalled_) entry.installedPath = findInstalled_(entry.app.bundleId);
        entries.push_back(std::move(entry));
    }
    entries_ = std::move(entries);
    loadCase_ = LoadCase::loaded;
    announce();
}

std::string configuredFeaturedServiceBase() { return HARROWMET_FEATURED_URL; }

}  // namespace harrowmet
