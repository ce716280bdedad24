#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harrowmet {

/// One installed product binary and the signing identifier it carries.
struct ProductBinary {
    std::string path;
    std::string signingIdentifier;
};

/// What CodeSigningReader trusts. `installed()` is the packaged layout:
///   /usr/bin/harrowmet                               com.qemtor.harrowmet (the application)
///   /usr/libexec/harrowmet/harrowmet-endpointd       com.qemtor.harrowmet.endpointsecurity
///   /usr/libexec/harrowmet/harrowmet-netfilterd      com.qemtor.harrowmet.network
/// all of team 7KQ2WX5M3T. harrowmet-helper is not product code: it serves no socket and never
/// connects to one, so nothing needs to recognise it.
struct CodeSigningConfiguration {
    static constexpr std::string_view productTeam = "7KQ2WX5M3T";
    static constexpr std::string_view applicationIdentifier = "com.qemtor.harrowmet";
    static constexpr std::string_view endpointServiceIdentifier = "com.qemtor.harrowmet.endpointsecurity";
    static constexpr std::string_view networkServiceIdentifier = "com.qemtor.harrowmet.network";

    static constexpr std::string_view applicationPath = "/usr/bin/harrowmet";
    static constexpr std::string_view endpointServicePath = "/usr/libexec/harrowmet/harrowmet-endpointd";
    static constexpr std::string_view networkServicePath = "/usr/libexec/harrowmet/harrowmet-netfilterd";

    /// Paths must be canonical (no symbolic links on the way); product binaries need the same
    /// ownership as platform code but need not be listed by dpkg.
    std::vector<ProductBinary> productBinaries;
    std::string productTeamIdentifier{productTeam};
    /// The package database: every "*.list" file of the info folder lists one package's paths.
    /// Its index is rebuilt when the folder's or the status file's modification time changes.
    std::string dpkgInfoFolder = "/var/lib/dpkg/info";
    std::string dpkgStatusFile = "/var/lib/dpkg/status";
    /// Bound of the identity cache; when full it is emptied whole.
    std::size_t cacheLimit = 4096;

    static CodeSigningConfiguration installed();
};

}  // namespace harrowmet
