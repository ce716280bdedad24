#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "FirewallCore/Policy/PolicyCatalog.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// The rules document: the whole catalog exported to a file and read back, on this machine or another.
/// {"catalog": ..., "exportedAt": "2026-12-16T06:46:08Z", "format": 1}, pretty-printed with the keys of
/// every object sorted and every date (rule expiries included) as ISO-8601 text in whole seconds.
/// Holds no state; reading and writing files is left to the caller (see readFile).
struct PolicyDocument {
    /// The format this version writes; documents of a higher format are refused.
    static constexpr std::int64_t currentFormat = 1;
    /// A document above this size is refused before it is parsed: no real catalog comes near it, and
    /// a parse of an arbitrarily large file would hold the application's memory hostage.
    static constexpr std::size_t maximumByteCount = std::size_t{16} * 1024 * 1024;

    /// Why a document that is valid JSON cannot be taken.
    class DocumentError : public std::exception {
    public:
        enum class Case { unsupportedFormat, tooLarge };

        static DocumentError unsupportedFormat(std::int64_t format);
        static DocumentError tooLarge(std::uintmax_t byteCount);

        Case kind() const { return kind_; }
        /// The format found (unsupportedFormat).
        std::int64_t format() const { return format_; }
        /// The size found, in bytes (tooLarge).
        std::uintmax_t byteCount() const { return byteCount_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        DocumentError(Case kind, std::int64_t format, std::uintmax_t byteCount, std::string description);

        Case kind_;
        std::int64_t format_;
        std::uintmax_t byteCount_;
        std::string description_;
    };

    std::int64_t format;
    Date exportedAt;
    PolicyCatalog catalog;

    /// The document's UTF-8 JSON text. Throws what the JSON writer throws (a text that is not UTF-8).
    static std::string encode(const PolicyCatalog& catalog, Date at);
    /// The catalog of a document. Throws DocumentError::tooLarge above maximumByteCount, DecodeError
    /// for text that is not JSON or not a complete document (all three members are required, others
    /// are ignored), and DocumentError::unsupportedFormat for a format above 1 once everything decoded.
    static PolicyCatalog decode(std::string_view bytes);

    /// The bytes of a document file, refused with DocumentError::tooLarge (before reading it) above
    /// maximumByteCount. Throws std::filesystem::filesystem_error when the file cannot be read.
    static std::string readFile(const std::filesystem::path& file);
};

}  // namespace harrowmet
