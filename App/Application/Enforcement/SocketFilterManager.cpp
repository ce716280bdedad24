/*
 * Reads and writes the filter switch as JSON text sent through the distributor's call. A save runs
 * the preferences through encode and a load runs the reply through decode, while a save also uses
 * decode to find an error carried in the reply. Errors reported by the service get the filter
 * domain, and failures of the exchange itself get the transport domain, so a caller can tell them
 * apart. Exceptions from decode are caught in both coroutines and become error values.
 */
#include "Application/Enforcement/SocketFilterManager.h"

#include <exception>

#include "FirewallCore/Support/JsonCoding.h"
#include "SharedModels/IPC/XPCPayload.h"

namespace harrowmet {

namespace {

// The code is fixed at 0, so the domain and the text are what identify a transport failure.
SystemExtensionError transportError(std::string what) {
    return SystemExtensionError{SocketFilterManager::transportDomain, 0, std::move(what)};
}

// A required flag: a missing key and a value of another type, such as 1 or "true", both throw
// instead of passing as false.
bool flag(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) throw std::runtime_error(std::string("missing flag ") + key);
    return found->get<bool>();
}

}  // namespace

// An unset provider configuration is left out of the object, not written as null or as empty
// fields, so decode leaves it unset too.
std::string SocketFilterManager::encode(const FilterPreferences& preferences) {
    Json out = Json::object();
    out["isEnabled"] = preferences.isEnabled;
    out["localizedDescription"] = preferences.localizedDescription;
    if (preferences.providerConfiguration) {
        const FilterProviderConfiguration& c = *preferences.providerConfiguration;
        out["providerConfiguration"] = Json{{"filterSockets", c.filterSockets},
                                            {"filterPackets", c.filterPackets},
                                            {"filterDataProviderBundleIdentifier", c.filterDataProviderBundleIdentifier}};
    }
    return xpc::payloadText(out);
}

// An "error" member is looked at first and wins over preferences in the same reply. Flags are
// required, while a missing or mistyped text keeps its default.
std::variant<FilterPreferences, SystemExtensionError> SocketFilterManager::decode(std::string_view reply) {
    const Json j = xpc::parsePayload(reply);
    if (!j.is_object()) throw std::runtime_error("not an object");
    if (auto error = j.find("error"); error != j.end()) {
        if (!error->is_object() || !error->contains("code") || !(*error)["code"].is_number_integer())
            throw std::runtime_error("malformed error");
        return SystemExtensionError{SystemExtensionError::filterDomain, (*error)["code"].get<std::int64_t>(), ""};
    }
    FilterPreferences preferences;
    preferences.isEnabled = flag(j, "isEnabled");
    if (auto d = j.find("localizedDescription"); d != j.end() && d->is_string()) preferences.localizedDescription = d->get<std::string>();
    if (auto c = j.find("providerConfiguration"); c != j.end() && c->is_object()) {
        FilterProviderConfiguration configuration;
        configuration.filterSockets = flag(*c, "filterSockets");
        configuration.filterPackets = flag(*c, "filterPackets");
        auto id = c->find("filterDataProviderBundleIdentifier");
        if (id != c->end() && id->is_string()) configuration.filterDataProviderBundleIdentifier = id->get<std::string>();
        preferences.providerConfiguration = configuration;
    }
    return preferences;
}

Task<std::variant<FilterPreferences, SystemExtensionError>> SocketFilterManager::loadFromPreferences() {
    std::optional<std::string> reply = co_await service_->call(FilterSwitchMethod::load, {}, timeout);
    // No service, no filter: the refresh then finds nothing configured.
    if (!reply) co_return FilterPreferences{};
    try {
        co_return decode(*reply);
    } catch (const std::exception& error) {
        co_return transportError(std::string("unreadable filter configuration: ") + error.what());
    }
}

Task<std::optional<SystemExtensionError>> SocketFilterManager::saveToPreferences(FilterPreferences preferences) {
    std::optional<std::string> reply = co_await service_->call(FilterSwitchMethod::save, encode(preferences), timeout);
    if (!reply) co_return transportError("the network service did not answer");
    try {
        auto decoded = decode(*reply);
        // A reply that decodes to preferences also counts as success; its values are not compared
        // with those sent.
        if (auto* error = std::get_if<SystemExtensionError>(&decoded)) co_return *error;
        co_return std::nullopt;
    } catch (const std::exception&) {
        // An empty object is the success answer; anything else unreadable is a failure.
        bool emptyObject = false;
        // An empty object lands here because decode misses "isEnabled" in it, so the reply is
        // parsed again to tell it from a broken one.
        try {
            const Json j = xpc::parsePayload(*reply);
            emptyObject = j.is_object() && j.empty();
        } catch (const std::exception&) {
        }
        if (emptyObject) co_return std::nullopt;
        co_return transportError("unreadable answer to saving the filter configuration");
    }
}

}  // namespace harrowmet
