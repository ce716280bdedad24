#pragma once

#include <cstdint>
#include <vector>

#include "Storage/Migrations/Migration.h"

namespace harrowmet {

/// The application's schema: the migrations it carries, in order of version.
struct Schema {
    static const std::vector<Migration>& migrations();
    /// The largest version in `migrations` (0 for none): the number the start-up log reports.
    static std::int32_t currentVersion();
    static std::int32_t currentVersion(const std::vector<Migration>& migrations);
};

}  // namespace harrowmet
