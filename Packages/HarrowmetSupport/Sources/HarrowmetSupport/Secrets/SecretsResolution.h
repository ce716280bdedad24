#pragma once

#include <memory>
#include <string_view>

#include "HarrowmetSupport/Secrets/SecretItemBackend.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet::Secrets {

/// The service every secret of the application is kept under.
inline constexpr std::string_view service = "com.qemtor.harrowmet.secrets";

struct Stores {
    std::shared_ptr<SecretsStore> secrets;
};

/// Chooses the application's store once per launch. When the protected store passes its probe,
/// moves the login store's items into it and returns the two combined (ResilientSecretsStore);
/// otherwise logs the unavailability and returns the login store alone. Never throws.
/// `accessGroup` is the application group (IPCConstants::appGroup).
Stores resolve(std::string_view accessGroup, const std::shared_ptr<SecretItemBackend>& backend = makeSecretServiceBackend());

}  // namespace harrowmet::Secrets
