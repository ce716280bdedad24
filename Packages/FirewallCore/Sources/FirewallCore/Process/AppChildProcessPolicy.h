/*
 * Keeps one application's choice in a single optional policy: empty follows the global value,
 * filled overrides it. The case tests, source(), equality, hash and JSON coding all derive from
 * that optional, so they cannot disagree. The global value itself is not held here, so a caller
 * that gets nothing from ownValue() has to supply it.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// One application's child-process setting: the global value or its own.
class AppChildProcessPolicy {
public:
    /// The followGlobal case.
    constexpr AppChildProcessPolicy() = default;
    static constexpr AppChildProcessPolicy followGlobal() { return AppChildProcessPolicy(); }
    static constexpr AppChildProcessPolicy own(ChildProcessPolicy policy) { return AppChildProcessPolicy(policy); }

    constexpr bool isFollowGlobal() const { return !own_; }
    constexpr bool isOwn() const { return own_.has_value(); }
    /// The own value; absent for followGlobal.
    constexpr std::optional<ChildProcessPolicy> ownValue() const { return own_; }

    constexpr AppPolicySource source() const { return own_ ? AppPolicySource::own : AppPolicySource::followGlobal; }

    friend constexpr bool operator==(const AppChildProcessPolicy&, const AppChildProcessPolicy&) = default;

private:
    constexpr explicit AppChildProcessPolicy(ChildProcessPolicy policy) : own_(policy) {}
    // An own followParent is filled and so stays unequal to followGlobal, even while the global
    // value is followParent too.
    std::optional<ChildProcessPolicy> own_;
};

/// {"followGlobal":{}} or {"own":{"_0":"block"}}.
template <>
struct JsonCodec<AppChildProcessPolicy> {
    static Json encode(const AppChildProcessPolicy& v, JsonChannel channel);
    static AppChildProcessPolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::AppChildProcessPolicy> {
    // Hashes the same optional that operator== compares, so equal settings hash alike.
    std::size_t operator()(const harrowmet::AppChildProcessPolicy& p) const noexcept {
        return std::hash<std::optional<harrowmet::ChildProcessPolicy>>{}(p.ownValue());
    }
};
