/*
 * Models a choice of two cases with a single optional: a held policy means own, an empty optional
 * means followGlobal. No separate tag exists that could disagree with the content, and the
 * queries, the source and equality all derive from that optional.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "FirewallCore/File/OwnFilePolicy.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// Whether an application follows the global file policy or has its own.
class AppFilePolicy {
public:
    /// The followGlobal case.
    AppFilePolicy() = default;
    static AppFilePolicy followGlobal() { return AppFilePolicy(); }
    static AppFilePolicy own(OwnFilePolicy policy) { return AppFilePolicy(std::move(policy)); }

    bool isFollowGlobal() const { return !own_; }
    bool isOwn() const { return own_.has_value(); }
    /// The own policy; null for followGlobal.
    const OwnFilePolicy* ownPolicy() const { return own_ ? &*own_ : nullptr; }
    // Allows the own policy to be edited in place. The pointer cannot turn followGlobal into own,
    // and it must not be kept after this object is destroyed or assigned the followGlobal case.
    OwnFilePolicy* ownPolicy() { return own_ ? &*own_ : nullptr; }

    AppPolicySource source() const { return own_ ? AppPolicySource::own : AppPolicySource::followGlobal; }

    friend bool operator==(const AppFilePolicy&, const AppFilePolicy&) = default;

private:
    // Private, so that outside code creates the own case through the named function.
    explicit AppFilePolicy(OwnFilePolicy policy) : own_(std::move(policy)) {}
    std::optional<OwnFilePolicy> own_;
};

/// {"followGlobal":{}} or {"own":{"_0":{...}}}.
template <>
struct JsonCodec<AppFilePolicy> {
    static Json encode(const AppFilePolicy& v, JsonChannel channel);
    static AppFilePolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::AppFilePolicy> {
    std::size_t operator()(const harrowmet::AppFilePolicy& p) const noexcept;
};
