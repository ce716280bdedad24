/*
 * Builds the packaged layout as three path and identifier pairs; the team, dpkg locations and
 * cache limit keep the defaults of their member initializers.
 */
#include "Platform/CodeSigning/CodeSigningConfiguration.h"

namespace harrowmet {

CodeSigningConfiguration CodeSigningConfiguration::installed() {
    CodeSigningConfiguration configuration;
    configuration.productBinaries = {
        {std::string(applicationPath), std::string(applicationIdentifier)},
        {std::string(endpointServicePath), std::string(endpointServiceIdentifier)},
        {std::string(networkServicePath), std::string(networkServiceIdentifier)},
    };
    return configuration;
}

}  // namespace harrowmet
