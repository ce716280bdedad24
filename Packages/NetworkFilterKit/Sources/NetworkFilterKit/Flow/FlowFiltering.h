#pragma once

#include <optional>
#include <string>

namespace harrowmet {

/// Whether new flows are filtered at all: on, the packet-queue rules send them to the service; off,
/// the rules are gone and no flow is queued. Tests use a fake.
class FlowFiltering {
public:
    virtual ~FlowFiltering() = default;
    /// Turns filtering on or off; doing so again is harmless. What failed, if anything.
    virtual std::optional<std::string> setFiltering(bool on) = 0;
};

}  // namespace harrowmet
