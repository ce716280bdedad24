#include "FirewallCore/Support/OnDemandJson.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace harrowmet::ondemand {

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
    return text;
}

bool isIntegerToken(std::string_view token) {
    return token.find_first_of(".eE") == std::string_view::npos;
}

/// Unescaped text must be UTF-8 as well: an escaped lone surrogate would otherwise slip through.
std::string checkedText(std::string_view text) { return std::string(checkedUtf8(text)); }

/// A number as Json::parse keeps it: an integer token as unsigned (no sign) or signed 64 bits while
/// it fits, else (and for fractions and exponents) a double; a double that overflows is an error.
template <class Source, class Sink>
void number(Source& source, Sink& sink) {
    const std::string_view token = trimmed(check(source.raw_json_token()));
    if (isIntegerToken(token)) {
        if (token.front() == '-') {
            std::int64_t value = 0;
            if (!std::move(source.get_int64()).get(value)) {
                sink.number_integer(value);
                return;
            }
        } else {
            std::uint64_t value = 0;
            if (!std::move(source.get_uint64()).get(value)) {
                sink.number_unsigned(value);
                return;
            }
        }
    }
    const double value = check(source.get_double());
    std::string text(token);
    sink.number_float(value, text);
}

/// A value that is no object or array, read (and so checked) through `source`, a value or the
/// document itself.
template <class Source, class Sink>
void scalar(Source& source, od::json_type type, Sink& sink) {
    switch (type) {
        case od::json_type::number:
            number(source, sink);
            return;
        case od::json_type::string: {
            std::string text = checkedText(check(source.get_string()));
            sink.string(text);
            return;
        }
        case od::json_type::boolean:
            sink.boolean(check(source.get_bool()));
            return;
        case od::json_type::null:
            if (!check(source.is_null())) fail(simdjson::N_ATOM_ERROR);
            sink.null();
            return;
        case od::json_type::object:
        case od::json_type::array:
            break;
    }
    fail(simdjson::INCORRECT_TYPE);
}

struct Frame {
    bool isObject = false;
    bool started = false;
    od::object_iterator field;
    od::object_iterator fieldsEnd;
    od::array_iterator element;
    od::array_iterator elementsEnd;
};

template <class Sink>
void walkValue(od::value value, Sink& sink) {
    // The stack of the thread's last walk, kept for the next: most walks are of small values, and
    // their stack would be most of what they allocate. (A walk calls no code that walks.)
    thread_local std::vector<Frame> spare;
    std::vector<Frame> open = std::move(spare);
    open.clear();
    // Reads a scalar, or opens a container whose members the loop below then reads.
    auto enter = [&](od::value v) {
        const od::json_type type = typeOf(v);
        if (type == od::json_type::object) {
            od::object object = check(v.get_object());
            Frame frame;
            frame.isObject = true;
            frame.field = check(object.begin());
            frame.fieldsEnd = check(object.end());
            sink.start_object(static_cast<std::size_t>(-1));
            open.push_back(frame);
        } else if (type == od::json_type::array) {
            od::array array = check(v.get_array());
            Frame frame;
            frame.element = check(array.begin());
            frame.elementsEnd = check(array.end());
            sink.start_array(static_cast<std::size_t>(-1));
            open.push_back(frame);
        } else {
            scalar(v, type, sink);
        }
    };
    enter(value);
    while (!open.empty()) {
        Frame& frame = open.back();
        // Past the member read last, once it has been read in full.
        if (frame.started) {
            if (frame.isObject)
                ++frame.field;
            else
                ++frame.element;
        }
        frame.started = true;
        if (frame.isObject) {
            if (!(frame.field != frame.fieldsEnd)) {
                open.pop_back();
                sink.end_object();
                continue;
            }
            od::field field = check(*frame.field);
            std::string key = checkedText(check(field.unescaped_key()));
            sink.key(key);
            enter(field.value());  // may grow `open`: `frame` is not used after this
        } else {
            if (!(frame.element != frame.elementsEnd)) {
                open.pop_back();
                sink.end_array();
                continue;
            }
            enter(check(*frame.element));
        }
    }
    if (open.capacity() <= 64) spare = std::move(open);
}

}  // namespace

DecodeError SyntaxError::decodeError() const {
    return DecodeError::dataCorrupted(std::string("The given data was not valid JSON: ") + message_);
}

void fail(simdjson::error_code error) { throw SyntaxError(simdjson::error_message(error)); }

od::json_type typeOf(od::value& value) { return check(value.type()); }

std::string_view rawText(od::value& value) {
    switch (typeOf(value)) {
        case od::json_type::object: {
            od::object object = check(value.get_object());
            return trimmed(check(object.raw_json()));
        }
        case od::json_type::array: {
            od::array array = check(value.get_array());
            return trimmed(check(array.raw_json()));
        }
        default: {
            const std::string_view token = trimmed(check(value.raw_json_token()));
            skip(value);
            return token;
        }
    }
}

static std::string_view typeName(od::json_type type) {
    switch (type) {
        case od::json_type::null: return "null";
        case od::json_type::boolean: return "a boolean";
        case od::json_type::number: return "a number";
        case od::json_type::string: return "a string";
        case od::json_type::array: return "an array";
        case od::json_type::object: return "a dictionary";
    }
    return "an unsupported value";
}

void mismatch(std::string_view expected, od::json_type found) {
    if (found == od::json_type::null)
        throw DecodeError(DecodeErrorKind::valueNotFound, "Expected " + std::string(expected) + " but found null instead.");
    throw DecodeError::typeMismatch("Expected to decode " + std::string(expected) + " but found " +
                                    std::string(typeName(found)) + " instead.");
}

od::object expectObject(od::value& value) {
    const od::json_type type = typeOf(value);
    if (type != od::json_type::object) {
        skip(value);
        mismatch("a dictionary", type);
    }
    return check(value.get_object());
}

od::array expectArray(od::value& value) {
    const od::json_type type = typeOf(value);
    if (type != od::json_type::array) {
        skip(value);
        mismatch("an array", type);
    }
    return check(value.get_array());
}

std::string_view stringOf(od::value& value) {
    const od::json_type type = typeOf(value);
    if (type != od::json_type::string) {
        skip(value);
        mismatch("a string", type);
    }
    return checkedUtf8(check(value.get_string()));
}

void walk(od::value value, NullSink& sink) { walkValue(value, sink); }
void walk(od::value value, JsonTreeBuilder& sink) { walkValue(value, sink); }

namespace {

constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t prime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t prime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t prime5 = 0x27D4EB2F165667C5ull;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
std::uint64_t word(const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}
std::uint64_t mixLane(std::uint64_t lane, std::uint64_t input) { return rotl(lane + input * prime2, 31) * prime1; }
std::uint64_t merge(std::uint64_t hash, std::uint64_t lane) { return (hash ^ mixLane(0, lane)) * prime1 + prime4; }

}  // namespace

// The rounds and mixing of xxHash64 (seed 0); only equal hashes for equal texts matter here.
std::uint64_t textHash(std::string_view text) noexcept {
    const char* at = text.data();
    const char* const end = at + text.size();
    std::uint64_t hash;
    if (text.size() >= 32) {
        std::uint64_t a = prime1 + prime2, b = prime2, c = 0, d = 0 - prime1;
        for (; end - at >= 32; at += 32) {
            a = mixLane(a, word(at));
            b = mixLane(b, word(at + 8));
            c = mixLane(c, word(at + 16));
            d = mixLane(d, word(at + 24));
        }
        hash = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18);
        hash = merge(merge(merge(merge(hash, a), b), c), d);
    } else {
        hash = prime5;
    }
    hash += text.size();
    for (; end - at >= 8; at += 8) hash = rotl(hash ^ mixLane(0, word(at)), 27) * prime1 + prime4;
    if (end - at >= 4) {
        std::uint32_t half;
        std::memcpy(&half, at, sizeof half);
        hash = rotl(hash ^ (std::uint64_t{half} * prime1), 23) * prime2 + prime3;
        at += 4;
    }
    for (; at < end; ++at) hash = rotl(hash ^ (static_cast<unsigned char>(*at) * prime5), 11) * prime1;
    hash ^= hash >> 33;
    hash *= prime2;
    hash ^= hash >> 29;
    hash *= prime3;
    hash ^= hash >> 32;
    return hash;
}

Json tree(od::value value) {
    JsonTreeBuilder builder;
    walk(value, builder);
    return builder.take();
}

namespace {

/// Whether the parser's first stage checks every byte of the text as UTF-8 as it indexes it, as the
/// vector kernels do; the scalar one is not relied on for it.
bool indexingChecksUtf8() {
    static const bool checks = simdjson::get_active_implementation()->name() != "fallback";
    return checks;
}

/// The document iterated over `padded` (the text's copy with simdjson's padding). Where indexing
/// checks the text as UTF-8, it is checked again on its own only when indexing fails, to report a
/// UTF-8 fault before whatever else was met, as a check ahead of the parser would.
od::document iterated(od::parser& parser, std::string_view text, const char* padded, std::size_t paddedSize) {
    if (!indexingChecksUtf8() && !simdjson::validate_utf8(text)) fail(simdjson::UTF8_ERROR);
    od::document document;
    if (const auto error = parser.iterate(padded, text.size(), paddedSize).get(document)) {
        if (!simdjson::validate_utf8(text)) fail(simdjson::UTF8_ERROR);
        fail(error);
    }
    return document;
}

}  // namespace

Document::Document(std::string_view text) : text_(text.data(), text.size()), source_(text) {
    // No nesting limit (the walk needs none): a depth bound no text can reach, for the parser's
    // checks in development builds. The arrays are allocated, not touched, beyond the real depth.
    if (const auto error = parser_.allocate(text.size(), text.size() + 2)) fail(error);
    document_ = iterated(parser_, text, text_.data(), text_.size() + simdjson::SIMDJSON_PADDING);
}

Document::Document(std::string_view text, DocumentBuffers& buffers) : source_(text) {
    // Room to spare when they grow: a feed's frames vary a little in size.
    const std::size_t room = text.size() + text.size() / 8;
    std::string& copy = buffers.text_;
    if (copy.capacity() < text.size() + simdjson::SIMDJSON_PADDING) copy.reserve(room + simdjson::SIMDJSON_PADDING);
    copy.assign(text);
    copy.append(simdjson::SIMDJSON_PADDING, ' ');
    od::parser& parser = buffers.parser_;
    // No nesting limit, as for a document of its own.
    if (parser.capacity() < text.size() || parser.max_depth() < text.size() + 2)
        if (const auto error = parser.allocate(room, room + 2)) fail(error);
    document_ = iterated(parser, text, copy.data(), copy.size());
}

bool Document::rootContainer(od::value& out) {
    const od::json_type type = check(document_.type());
    if (type == od::json_type::object || type == od::json_type::array) {
        out = check(document_.get_value());
        return true;
    }
    // A root "true", "false" or "null" is the whole text but for whitespace: the parser takes
    // "nulld" or "falsey" by their first letters (depending on the padding after the text).
    if (type == od::json_type::boolean || type == od::json_type::null) {
        std::string_view literal = trimmed(source_);
        while (!literal.empty() && isWhitespace(literal.front())) literal.remove_prefix(1);
        if (literal != "true" && literal != "false" && literal != "null")
            fail(type == od::json_type::null ? simdjson::N_ATOM_ERROR
                 : literal.starts_with('t')   ? simdjson::T_ATOM_ERROR
                                              : simdjson::F_ATOM_ERROR);
    }
    NullSink sink;
    scalar(document_, type, sink);
    return false;
}

void Document::finish() {
    // Past the last token the document has no location left.
    if (document_.current_location().error() != simdjson::OUT_OF_BOUNDS) fail(simdjson::TRAILING_CONTENT);
}

Json treeOfText(std::string_view text) {
    // A snapshot has thousands of distinct rules: one parser and buffer per thread serve them all
    // instead of an allocation of each per rule.
    thread_local od::parser parser;
    thread_local std::string buffer;
    buffer.assign(text);
    buffer.append(simdjson::SIMDJSON_PADDING, ' ');
    if (parser.capacity() < text.size() || parser.max_depth() < text.size() + 2)
        if (const auto error = parser.allocate(text.size(), text.size() + 2)) fail(error);
    Json out;
    {
        od::document document = iterated(parser, text, buffer.data(), buffer.size());
        const od::json_type type = check(document.type());
        if (type == od::json_type::object || type == od::json_type::array) {
            out = tree(check(document.get_value()));
        } else {
            JsonTreeBuilder builder;
            scalar(document, type, builder);
            out = builder.take();
        }
        if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) fail(simdjson::TRAILING_CONTENT);
    }
    // A rare large value does not stay allocated for the thread's life.
    constexpr std::size_t kept = 64 * 1024;
    if (buffer.capacity() > kept) {
        buffer = std::string();
        parser = od::parser();
    }
    return out;
}

struct TextDocument::Slot {
    od::parser parser;
    std::string buffer;
};

namespace {

// The thread's parsers for TextDocument, one per document open at once.
struct TextSlots {
    std::vector<std::unique_ptr<TextDocument::Slot>> slots;
    std::size_t inUse = 0;
};
thread_local TextSlots textSlots;

}  // namespace

TextDocument::TextDocument(std::string_view text) {
    TextSlots& pool = textSlots;
    if (pool.inUse == pool.slots.size()) pool.slots.push_back(std::make_unique<Slot>());
    slot_ = pool.slots[pool.inUse].get();
    ++pool.inUse;
    try {
        slot_->buffer.assign(text);
        slot_->buffer.append(simdjson::SIMDJSON_PADDING, ' ');
        od::parser& parser = slot_->parser;
        if (parser.capacity() < text.size() || parser.max_depth() < text.size() + 2)
            if (const auto error = parser.allocate(text.size(), text.size() + 2)) fail(error);
        document_ = iterated(parser, text, slot_->buffer.data(), slot_->buffer.size());
    } catch (...) {
        --pool.inUse;
        throw;
    }
}

TextDocument::~TextDocument() {
    // A rare large value does not stay allocated for the thread's life.
    constexpr std::size_t kept = 64 * 1024;
    if (slot_->buffer.capacity() > kept) {
        document_ = od::document();
        slot_->buffer = std::string();
        slot_->parser = od::parser();
    }
    --textSlots.inUse;
}

bool TextDocument::rootContainer(od::value& out, Json& scalarTree) {
    const od::json_type type = check(document_.type());
    if (type == od::json_type::object || type == od::json_type::array) {
        out = check(document_.get_value());
        return true;
    }
    JsonTreeBuilder builder;
    scalar(document_, type, builder);
    scalarTree = builder.take();
    return false;
}

void TextDocument::finish() {
    if (document_.current_location().error() != simdjson::OUT_OF_BOUNDS) fail(simdjson::TRAILING_CONTENT);
}

}  // namespace harrowmet::ondemand
