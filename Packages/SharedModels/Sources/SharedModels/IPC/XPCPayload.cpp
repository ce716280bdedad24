/*
 * Turns JSON values into message text and back, replacing the JSON library's exceptions with the
 * error types that callers handle.
 */
#include "SharedModels/IPC/XPCPayload.h"

namespace harrowmet::xpc {

std::string payloadText(const Json& value) {
    try {
        // Without arguments dump is strict: it throws type_error on invalid UTF-8 instead of
        // replacing the bytes.
        return value.dump();
    } catch (const Json::type_error& e) {
        throw PayloadEncodingError(std::string("Record cannot be written as JSON: ") + e.what());
    }
}

Json parsePayload(std::string_view data) {
    try {
        return Json::parse(data);
    } catch (const Json::exception& e) {
        throw DecodeError::dataCorrupted(std::string("The given data was not valid JSON. ") + e.what());
    }
}

std::string encodeSnapshotVersion(std::uint64_t version) { return std::to_string(version); }

std::uint64_t decodeSnapshotVersion(std::string_view data) {
    return json::readInteger<std::uint64_t>(parsePayload(data));
}

}  // namespace harrowmet::xpc
