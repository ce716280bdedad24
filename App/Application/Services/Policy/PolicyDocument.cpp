/*
 * Converts a policy catalog to indented JSON text and back, and loads such text from disk. The
 * path in is readFile, then decode; both apply the size cap, because decode also takes bytes that
 * did not come through readFile. Failures keep three shapes: DocumentError for size or format,
 * DecodeError for the content, and filesystem_error for access to the file.
 */
#include "Application/Services/Policy/PolicyDocument.h"

#include <fstream>
#include <system_error>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

PolicyDocument::DocumentError::DocumentError(Case kind, std::int64_t format, std::uintmax_t byteCount,
                                             std::string description)
    : kind_(kind), format_(format), byteCount_(byteCount), description_(std::move(description)) {}

PolicyDocument::DocumentError PolicyDocument::DocumentError::unsupportedFormat(std::int64_t format) {
    return DocumentError(Case::unsupportedFormat, format, 0,
                         "unsupported rules document format " + std::to_string(format));
}

PolicyDocument::DocumentError PolicyDocument::DocumentError::tooLarge(std::uintmax_t byteCount) {
    return DocumentError(Case::tooLarge, 0, byteCount,
                         "rules document too large: " + std::to_string(byteCount) + " bytes, at most " +
                             std::to_string(maximumByteCount) + " are read");
}

std::string PolicyDocument::encode(const PolicyCatalog& catalog, Date at) {
    // nlohmann's objects keep their keys sorted, at every level.
    Json document = Json::object();
    document["catalog"] = harrowmet::encode(catalog, JsonChannel::rulesDocument);
    document["exportedAt"] = json::encodeDate(at, JsonChannel::rulesDocument);
    document["format"] = currentFormat;
    return document.dump(2);
}

PolicyCatalog PolicyDocument::decode(std::string_view bytes) {
    // A text of exactly 16 MiB (16777216 bytes) still passes; one byte more is refused before the
    // parser sees it.
    if (bytes.size() > maximumByteCount) throw DocumentError::tooLarge(bytes.size());
    Json root;
    try {
        root = Json::parse(bytes);
    } catch (const std::exception& error) {
        // The parser's own exception type stops here, so a caller handles bad JSON and missing
        // members alike as DecodeError.
        throw DecodeError::dataCorrupted(std::string("The given data was not valid JSON. ") + error.what());
    }
    std::int64_t format = 0;
    // Optional because the catalog is built inside the try block and handed out after it, once the
    // format was checked.
    std::optional<PolicyCatalog> catalog;
    try {
        json::expectObject(root);
        format = json::integerField<std::int64_t>(root, "format");
        static_cast<void>(json::dateField(root, "exportedAt", JsonChannel::rulesDocument));  // required, unused
        catalog.emplace(json::codedField<PolicyCatalog>(root, "catalog", JsonChannel::rulesDocument));
    } catch (const DecodeError&) {
        // Passed on as it is, so the handler below wraps only exceptions of other types.
        throw;
    } catch (const std::exception& error) {
        throw DecodeError::dataCorrupted(error.what());
    }
    // Only once everything decoded: a newer document with a broken catalog is a decoding error.
    if (format > currentFormat) throw DocumentError::unsupportedFormat(format);
    return std::move(*catalog);
}

std::string PolicyDocument::readFile(const std::filesystem::path& file) {
    // Throws filesystem_error itself when the file does not exist, so that case never reaches the
    // stream.
    const std::uintmax_t size = std::filesystem::file_size(file);
    if (size > maximumByteCount) throw DocumentError::tooLarge(size);
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        throw std::filesystem::filesystem_error("cannot open rules document", file,
                                                std::make_error_code(std::errc::io_error));
    // Never more than one byte beyond the cap, even when the file grew since its size was read.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Only bad() counts as a failure: the buffer is one byte larger than the file, so an ordinary
    // read hits the end and sets the eof and fail bits.
    if (stream.bad())
        throw std::filesystem::filesystem_error("cannot read rules document", file,
                                                std::make_error_code(std::errc::io_error));
    // Cuts off the unused zero fill: for a file of 100 bytes the buffer has 101 and gcount() is
    // 100.
    bytes.resize(static_cast<std::size_t>(stream.gcount()));
    if (bytes.size() > maximumByteCount) throw DocumentError::tooLarge(bytes.size());
    return bytes;
}

}  // namespace harrowmet
