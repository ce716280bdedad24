#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FirewallCore/Identity/AppIdentity.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// One row of the known applications. Identity, row id and creation date are fixed; a holder may
/// change the name, path and last-seen date of its copy (the database is not touched).
class AppRecord {
public:
    AppRecord(std::int64_t id, AppIdentity identity, std::optional<std::string> displayName,
              std::optional<std::string> path, Date firstSeenAt, Date lastSeenAt)
        : displayName(std::move(displayName)),
          path(std::move(path)),
          lastSeenAt(lastSeenAt),
          id_(id),
          identity_(std::move(identity)),
          firstSeenAt_(firstSeenAt) {}

    std::int64_t id() const { return id_; }
    const AppIdentity& identity() const { return identity_; }
    Date firstSeenAt() const { return firstSeenAt_; }

    std::optional<std::string> displayName;
    std::optional<std::string> path;
    Date lastSeenAt;

    friend bool operator==(const AppRecord&, const AppRecord&) = default;

private:
    std::int64_t id_;
    AppIdentity identity_;
    Date firstSeenAt_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::AppRecord> {
    std::size_t operator()(const harrowmet::AppRecord& r) const noexcept;
};
