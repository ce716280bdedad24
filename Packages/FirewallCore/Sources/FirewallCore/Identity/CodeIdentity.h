/*
 * Describes how a process is signed and whether that signature is valid, with JSON codecs and a
 * hash. The signer kind is written by name through a single table, and the codec for the whole
 * summary relies on the one for the kind. A default-constructed summary equals
 * CodeIdentity::unknown, so missing information never reads as valid.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The kind of code signature of a process. `unsigned_` carries an underscore only because
/// `unsigned` is a C++ keyword; its JSON name is "unsigned".
enum class SignerType {
    platform,
    appStore,
    developerID,
    development,
    testFlight,
    enterprise,
    localSigning,
    rosetta,
    oopJIT,
    unsigned_,
    invalid,
    // Means that nothing is known about the signature, which is distinct from a process known to
    // be unsigned or invalid.
    unknown,
};

// Serves both encoding and decoding, so each signer needs a row here. Changing a name changes the
// stored JSON form, while reordering the enumerators does not.
inline constexpr std::pair<SignerType, std::string_view> signerTypeNames[] = {
    {SignerType::platform, "platform"},       {SignerType::appStore, "appStore"},
    {SignerType::developerID, "developerID"}, {SignerType::development, "development"},
    {SignerType::testFlight, "testFlight"},   {SignerType::enterprise, "enterprise"},
    {SignerType::localSigning, "localSigning"}, {SignerType::rosetta, "rosetta"},
    {SignerType::oopJIT, "oopJIT"},           {SignerType::unsigned_, "unsigned"},
    {SignerType::invalid, "invalid"},         {SignerType::unknown, "unknown"},
};

/// The code-signing summary of a process.
struct CodeIdentity {
    SignerType signer = SignerType::unknown;
    // Kept apart from the signer, so a summary can name a kind of signer and still be marked as
    // not valid.
    bool isValid = false;

    constexpr CodeIdentity() = default;
    constexpr CodeIdentity(SignerType signer, bool isValid) : signer(signer), isValid(isValid) {}

    /// No information about the process.
    static const CodeIdentity unknown;

    friend constexpr bool operator==(const CodeIdentity&, const CodeIdentity&) = default;
};

// Defined after the struct because a class is incomplete inside its own body and cannot hold a
// constexpr member of its own type there. Being inline, the definition can sit in a header that
// many sources include.
inline constexpr CodeIdentity CodeIdentity::unknown{SignerType::unknown, false};

template <>
struct JsonCodec<SignerType> {
    static Json encode(SignerType v, JsonChannel) { return std::string(json::enumName(v, signerTypeNames)); }
    static SignerType decode(const Json& j, JsonChannel) { return json::readEnum(j, signerTypeNames); }
};

/// {"signer": name, "isValid": bool}, both required.
template <>
struct JsonCodec<CodeIdentity> {
    static Json encode(const CodeIdentity& v, JsonChannel channel) {
        return Json{{"signer", JsonCodec<SignerType>::encode(v.signer, channel)}, {"isValid", v.isValid}};
    }
    static CodeIdentity decode(const Json& j, JsonChannel channel) {
        json::expectObject(j);
        const SignerType signer = json::codedField<SignerType>(j, "signer", channel);
        return CodeIdentity(signer, json::boolField(j, "isValid"));
    }
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::CodeIdentity> {
    std::size_t operator()(const harrowmet::CodeIdentity& c) const noexcept {
        // Takes in both members, as equality does, so the same signer with different validity
        // counts as a different key.
        return harrowmet::hashValues(c.signer, c.isValid);
    }
};
