#pragma once

// The about page's values: the version line, the product's web pages in the user's language and the
// support address. The version, the build number and the web site come from the build; updates come
// with the distribution's package, so the page has no update settings.

#include <optional>
#include <string>
#include <vector>

namespace harrowmet {

struct BuildInfo {
    /// The project's version unless the packager set one; "0" when the build gives none.
    std::string version = "0";
    /// The checkout's git description at configure time unless the packager set one; empty when none.
    std::string buildNumber;
    /// "https://host/" of the maker's web site; empty when none is configured.
    std::string website;
    /// The support mail address; empty when none is configured.
    std::string supportEmail;

    /// The values this program was built with.
    static BuildInfo current();
};

struct AboutLink {
    std::string titleKey;
    std::optional<std::string> url;
    friend bool operator==(const AboutLink&, const AboutLink&) = default;
};

namespace AboutModel {
/// "<version> (<build>)"; the version "0" when missing, the build left out when missing.
std::string versionLine(const BuildInfo& build);
/// The product's page: "harrowmet/" for a first preferred language beginning with "zh", else
/// "harrowmet/en/"; none without a web site.
std::optional<std::string> websiteURL(const BuildInfo& build, const std::string& firstPreferredLanguage);
/// Web site, contact, privacy, terms: only those with an address.
std::vector<AboutLink> links(const BuildInfo& build, const std::string& firstPreferredLanguage);
}  // namespace AboutModel

}  // namespace harrowmet
