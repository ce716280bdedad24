/*
 * Labels values with the place they came from and gives the labels a JSON form. Each enum has one
 * name table that its codec uses for both writing and reading. Sourced<T> pairs a value with its
 * label, and its codec and hash build on those of T, so T needs them only where they are used.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// Where a resolved value or a decision came from.
enum class PolicySource { global, app, forced, external };

/// The choice each section of an application's policy makes.
enum class AppPolicySource { followGlobal, own };

// The names are the JSON values, so renaming one changes the stored format.
inline constexpr std::pair<PolicySource, std::string_view> policySourceNames[] = {
    {PolicySource::global, "global"},
    {PolicySource::app, "app"},
    {PolicySource::forced, "forced"},
    {PolicySource::external, "external"},
};
inline constexpr std::pair<AppPolicySource, std::string_view> appPolicySourceNames[] = {
    {AppPolicySource::followGlobal, "followGlobal"},
    {AppPolicySource::own, "own"},
};

template <>
struct JsonCodec<PolicySource> {
    static Json encode(PolicySource v, JsonChannel) { return std::string(json::enumName(v, policySourceNames)); }
    static PolicySource decode(const Json& j, JsonChannel) { return json::readEnum(j, policySourceNames); }
};
template <>
struct JsonCodec<AppPolicySource> {
    static Json encode(AppPolicySource v, JsonChannel) { return std::string(json::enumName(v, appPolicySourceNames)); }
    static AppPolicySource decode(const Json& j, JsonChannel) { return json::readEnum(j, appPolicySourceNames); }
};

/// A resolved value and its origin.
template <class T>
struct Sourced {
    T value;
    PolicySource source;

    Sourced(T value, PolicySource source) : value(std::move(value)), source(source) {}
    // The origin counts: the same value from `global` and from `app` compares unequal.
    friend bool operator==(const Sourced&, const Sourced&) = default;
};

template <class T>
struct JsonCodec<Sourced<T>> {
    static Json encode(const Sourced<T>& s, JsonChannel ch) {
        // Member by member: a braced list of pairs would build and copy a temporary array per pair.
        Json out = Json::object();
        // The channel is handed on to the codec of T, so a nested value is written for the same
        // channel as its wrapper.
        out["value"] = JsonCodec<T>::encode(s.value, ch);
        out["source"] = JsonCodec<PolicySource>::encode(s.source, ch);
        return out;
    }
    static Sourced<T> decode(const Json& j, JsonChannel ch) {
        json::expectObject(j);
        // Both fields are read into locals first because Sourced has no default constructor to
        // fill in afterwards.
        T value = json::codedField<T>(j, "value", ch);
        PolicySource source = json::codedField<PolicySource>(j, "source", ch);
        return Sourced<T>(std::move(value), source);
    }
};

}  // namespace harrowmet

template <class T>
struct std::hash<harrowmet::Sourced<T>> {
    std::size_t operator()(const harrowmet::Sourced<T>& s) const noexcept {
        // Covers the same two members as equality, so equal objects hash alike.
        return harrowmet::hashValues(s.value, s.source);
    }
};
