#pragma once

#include <cstdint>
#include <string>

namespace harrowmet {

/// One numbered step of the schema. `version` is the schema version once the step is applied; `sql`
/// is one or more statements run as one text.
struct Migration {
    std::int32_t version = 0;
    std::string name;
    std::string sql;

    friend bool operator==(const Migration&, const Migration&) = default;
};

}  // namespace harrowmet
