#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "FirewallCore/Support/JsonCoding.h"
#include "NetworkFilterKit/Flow/FlowFiltering.h"

namespace harrowmet {

/// The service's filter switch: the filter configuration the application saved, kept in the root-only
/// state folder ("filter-switch.json", the same JSON the load call answers) and applied to the flow
/// filtering. Nothing stored, or a file that cannot be read, is off with no configuration.
///
/// Any thread; calls are serialised by a lock of its own, held across the file write and the toggle
/// so that the stored value and the rules never disagree.
class FilterSwitch {
public:
    static constexpr const char* fileName = "filter-switch.json";
    /// Error codes of the reply (SystemExtensionError::filterDomain).
    static constexpr std::int64_t invalidCode = 1;
    static constexpr std::int64_t internalCode = 6;

    FilterSwitch(std::filesystem::path stateFolder, std::shared_ptr<FlowFiltering> filtering);

    /// Reads the stored configuration and applies its switch (off also removes rules a previous run left).
    void restore();

    /// The reply to "loadFilterConfigurationWithReply:".
    std::string load() const;
    /// The reply to "saveFilterConfiguration:reply:": an empty object once stored and applied, or an
    /// error, leaving the stored configuration and the filtering as they were.
    std::string save(std::string_view payload);

    bool isOn() const;

    /// The configuration in its stored form; throws for anything that is not one.
    static Json normalised(const Json& preferences);

private:
    std::filesystem::path file() const { return stateFolder_ / fileName; }
    Json read() const;
    /// What failed, if anything.
    std::optional<std::string> write(const Json& preferences) const;

    const std::filesystem::path stateFolder_;
    const std::shared_ptr<FlowFiltering> filtering_;
    mutable std::mutex lock_;
    Json current_;
};

}  // namespace harrowmet
