#include "Storage/Models/JSONCoding.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "Storage/SQLite/StorageError.h"

namespace harrowmet::JSONCoding {

namespace {

/// nlohmann writes NaN and infinities as null; the stored form refuses them instead.
bool holdsNonFiniteNumber(const Json& json) {
    switch (json.type()) {
        case Json::value_t::number_float: return !std::isfinite(json.get<double>());
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& element : json)
                if (holdsNonFiniteNumber(element)) return true;
            return false;
        default: return false;
    }
}

}  // namespace

void rethrowAsEncodingFailed(std::string_view entity) {
    try {
        throw;
    } catch (const StorageError&) {
        throw;
    } catch (...) {
        throw StorageError::encodingFailed(std::string(entity), std::current_exception());
    }
}

void rethrowAsDecodingFailed(std::string_view entity) {
    throw StorageError::decodingFailed(std::string(entity), std::current_exception());
}

std::string encodeJson(const Json& json, std::string_view entity) {
    if (holdsNonFiniteNumber(json))
        throw StorageError::encodingFailed(std::string(entity),
                                           std::make_exception_ptr(std::invalid_argument("Unable to encode a non-finite number")));
    std::string text;
    try {
        // Objects keep their keys sorted; the strict handler refuses text that is not UTF-8.
        text = json.dump();
    } catch (...) {
        rethrowAsEncodingFailed(entity);
    }
    // A "/" can only occur inside a string in JSON text; written escaped, as other writers of this
    // database did.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

Json parseJson(std::string_view text, std::string_view entity) {
    try {
        return Json::parse(text);
    } catch (...) {
        rethrowAsDecodingFailed(entity);
    }
}

}  // namespace harrowmet::JSONCoding
