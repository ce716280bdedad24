#pragma once

#include <cstdint>

#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet::SecretsMigration {

struct Report {
    std::int64_t copied = 0;
    std::int64_t unchanged = 0;
    std::int64_t failed = 0;

    friend bool operator==(const Report&, const Report&) = default;
};

/// Moves every non-empty secret of `source` into `destination`. For each account: the destination
/// is written unless it already holds the same text, then read back and compared, and only then is
/// the source's copy removed, so a failed step never leaves the secret in neither store. A failed
/// write or read-back counts in `failed` and keeps the source's copy; a failed removal of the
/// source's copy counts in `failed` too (the account may thus count as copied and failed).
/// Throws only when the source's account list cannot be read.
Report migrate(SecretsStore& source, SecretsStore& destination);

}  // namespace harrowmet::SecretsMigration
