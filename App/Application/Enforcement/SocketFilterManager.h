#pragma once

#include <memory>

#include "Application/Enforcement/XPCSnapshotDistributor.h"
#include "Platform/SystemExtensions/FilterSwitch.h"

namespace harrowmet {

/// The filter switch of the network service, read and written over the service's socket through its
/// distributor (so through the same verified connections). A service that does not answer has no
/// filter configured as far as loading goes, and fails a save.
class SocketFilterManager final : public FilterManager {
public:
    static constexpr const char* transportDomain = "harrowmet.serviceSocket";
    static constexpr Duration timeout = std::chrono::seconds(5);

    explicit SocketFilterManager(std::shared_ptr<XPCSnapshotDistributor> networkService)
        : service_(std::move(networkService)) {}

    Task<std::variant<FilterPreferences, SystemExtensionError>> loadFromPreferences() override;
    Task<std::optional<SystemExtensionError>> saveToPreferences(FilterPreferences preferences) override;

    static std::string encode(const FilterPreferences& preferences);
    /// The preferences, or the error the reply carries; throws DecodeError for anything else.
    static std::variant<FilterPreferences, SystemExtensionError> decode(std::string_view reply);

private:
    std::shared_ptr<XPCSnapshotDistributor> service_;
};

}  // namespace harrowmet
