#pragma once

#include <cstddef>
#include <functional>
#include <variant>

#include "FirewallCore/Activity/ActivityEvent.h"
#include "FirewallCore/File/FileOperationSet.h"

namespace harrowmet {

/// The answer to one authorisation event. `allowOperations` grants only the given operations of an open
/// (the event source narrows the open to them); `allow` and `deny` answer any request whole.
class EndpointVerdict {
public:
    struct Allow {
        friend bool operator==(const Allow&, const Allow&) = default;
    };
    struct Deny {
        friend bool operator==(const Deny&, const Deny&) = default;
    };
    struct AllowOperations {
        FileOperationSet operations;
        friend bool operator==(const AllowOperations&, const AllowOperations&) = default;
    };

    static EndpointVerdict allow() { return EndpointVerdict(Allow{}); }
    static EndpointVerdict deny() { return EndpointVerdict(Deny{}); }
    static EndpointVerdict allowOperations(FileOperationSet operations) {
        return EndpointVerdict(AllowOperations{operations});
    }

    bool isAllow() const { return std::holds_alternative<Allow>(value_); }
    bool isDeny() const { return std::holds_alternative<Deny>(value_); }
    /// The granted operations of an `allowOperations` verdict; nothing for the other cases.
    const FileOperationSet* allowedOperations() const {
        const auto* partial = std::get_if<AllowOperations>(&value_);
        return partial ? &partial->operations : nullptr;
    }
    const std::variant<Allow, Deny, AllowOperations>& value() const { return value_; }

    /// Only a whole allow is reported as allowed: a partly granted open counts as blocked.
    ActivityEvent::Outcome outcome() const {
        return isAllow() ? ActivityEvent::Outcome::allowed : ActivityEvent::Outcome::blocked;
    }

    friend bool operator==(const EndpointVerdict&, const EndpointVerdict&) = default;

private:
    explicit EndpointVerdict(std::variant<Allow, Deny, AllowOperations> value) : value_(value) {}
    std::variant<Allow, Deny, AllowOperations> value_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::EndpointVerdict> {
    std::size_t operator()(const harrowmet::EndpointVerdict& v) const noexcept {
        const std::size_t index = v.value().index();
        const auto* operations = v.allowedOperations();
        return operations ? index * 31 + std::hash<harrowmet::FileOperationSet>{}(*operations) : index;
    }
};
