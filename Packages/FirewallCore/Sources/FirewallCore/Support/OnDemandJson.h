#pragma once

// Reading large documents with simdjson's On-Demand parser, held to what Json::parse accepts.
//
// On-Demand checks a value only when it is read: a value that is skipped may hold a bad number, a
// misspelt literal or a missing comma, and text after the document goes unnoticed unless asked
// for. Readers built on these helpers therefore check the whole text as UTF-8 first, read or walk()
// every value, and end with finish(), which refuses anything after the document. A value read as
// its raw text (rawText) was only skipped: it is walked by whoever decodes it.
//
// Values come out as nlohmann's parser would give them: integers without a fraction or exponent as
// unsigned (no sign) or signed 64-bit integers, and as doubles only when they do not fit; an object
// whose key repeats keeps the later value. Errors in the text throw SyntaxError, which is no
// DecodeError: a reader that holds back a decode failure until the whole text has been read lets
// a SyntaxError through at once, as Json::parse fails before any decoding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "FirewallCore/Support/JsonCoding.h"
#include "FirewallCore/Support/JsonTreeBuilder.h"

namespace harrowmet::ondemand {

namespace od = simdjson::ondemand;

/// The text is not JSON (or not UTF-8, or has something after the document).
class SyntaxError : public std::exception {
public:
    explicit SyntaxError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    /// The DecodeError the API boundary reports for it.
    DecodeError decodeError() const;

private:
    std::string message_;
};

[[noreturn]] void fail(simdjson::error_code error);

template <class T>
T check(simdjson::simdjson_result<T>&& result) {
    T value;
    if (const auto error = std::move(result).get(value)) fail(error);
    return value;
}
/// For the calls that return their text without an error code (a value's raw token).
inline std::string_view check(std::string_view text) { return text; }

/// The type of the value at the iterator, without reading it.
od::json_type typeOf(od::value& value);

/// The text of the value (its bytes in the document, without surrounding whitespace); the value is
/// consumed but, for objects and arrays, not checked beyond the balance of its brackets.
std::string_view rawText(od::value& value);

/// Receives the values a walk visits, with the member names of nlohmann's SAX interface.
class NullSink {
public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool number_unsigned(std::uint64_t) { return true; }
    bool number_float(double, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
};

/// Reads every value below `value` (at any depth, without recursion) and reports it to the sink.
void walk(od::value value, NullSink& sink);
void walk(od::value value, JsonTreeBuilder& sink);
/// walk() with nothing kept: checks the value and moves past it.
inline void skip(od::value value) {
    NullSink sink;
    walk(value, sink);
}
/// The value as a tree, as Json::parse would build it.
Json tree(od::value value);

/// A parser and a buffer for the padded copy of the text, kept for documents read one after
/// another on one thread (a feed's frames), so that each document neither allocates them nor
/// faults in fresh pages. They grow to the largest document read and stay while the object lives.
class DocumentBuffers {
private:
    friend class Document;
    od::parser parser_;
    std::string text_;
};

/// One document: the text copied with the padding simdjson needs, checked as UTF-8, and iterated.
class Document {
public:
    /// Throws SyntaxError for text that is not UTF-8 or that does not start as JSON.
    explicit Document(std::string_view text);
    /// The same, on buffers kept by the caller (which must outlive the document).
    Document(std::string_view text, DocumentBuffers& buffers);
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    od::document& root() { return document_; }
    /// The root when it is an object or array; false when it is a scalar, which is then read here
    /// (and checked) without being returned.
    bool rootContainer(od::value& out);
    /// Throws SyntaxError unless only whitespace follows the document.
    void finish();

private:
    simdjson::padded_string text_;
    /// The caller's text, to check a root literal whole (the parser reads only its first letters).
    std::string_view source_;
    od::parser parser_;
    od::document document_;
};

/// The object at `value`; any other value is read in full and refused as decode<T> refuses it
/// (null: valueNotFound; else typeMismatch).
od::object expectObject(od::value& value);
od::array expectArray(od::value& value);

/// Whether every byte is below 0x80 (so the text is UTF-8 as it stands).
inline bool isAscii(std::string_view text) {
    const char* at = text.data();
    const char* const end = at + text.size();
    std::uint64_t high = 0;
    for (; end - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        high |= word;
    }
    for (; at < end; ++at) high |= static_cast<unsigned char>(*at);
    return (high & 0x8080808080808080ull) == 0;
}

/// Unescaped text checked as UTF-8 (the document was checked, but an escape can still make a lone
/// surrogate): throws SyntaxError, else gives the text back. Most texts are ASCII and take no call.
inline std::string_view checkedUtf8(std::string_view text) {
    if (!isAscii(text) && !simdjson::validate_utf8(text)) fail(simdjson::UTF8_ERROR);
    return text;
}

/// A member's name, unescaped and checked as UTF-8.
inline std::string_view keyOf(od::field& field) { return checkedUtf8(check(field.unescaped_key())); }

/// The text of a string value, unescaped and checked as UTF-8; any other value is read in full
/// and refused as json::readStringView refuses it (null: valueNotFound; else typeMismatch).
std::string_view stringOf(od::value& value);

/// Calls onMember(name, value) for each member in document order; a member it does not take
/// (returns false) is read in full and dropped.
template <class OnMember>
void forEachMember(od::object object, OnMember&& onMember) {
    for (auto result : object) {
        od::field field = check(std::move(result));
        const std::string_view name = keyOf(field);
        od::value value = field.value();
        if (!onMember(name, value)) skip(value);
    }
}

/// Calls onElement(index, value) for each element in order; an element it does not take (returns
/// false) is read in full and dropped.
template <class OnElement>
void forEachElement(od::array array, OnElement&& onElement) {
    std::size_t index = 0;
    for (auto result : array) {
        od::value value = check(std::move(result));
        if (!onElement(index++, value)) skip(value);
    }
}

/// One member of an object being read, as a tree's find() would see it once the object is read:
/// the later of two members with the same name counts. The value is decoded when it is met (with
/// the member's name on the coding path of a failure), and a failure is kept until take().
template <class T>
class Member {
public:
    template <class Read>
    void read(std::string_view name, od::value& value, Read&& read) {
        present_ = true;
        value_.reset();
        failure_ = nullptr;
        null_ = typeOf(value) == od::json_type::null;
        if (null_) {
            skip(value);
            return;
        }
        try {
            value_.emplace(json::withPath(name, [&] { return read(value); }));
        } catch (const SyntaxError&) {
            throw;
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    /// A required member: missing is keyNotFound, null valueNotFound, else its value or failure.
    T take(std::string_view name) && {
        require(name);
        if (failure_) std::rethrow_exception(failure_);
        return std::move(*value_);
    }
    /// The part of take() that fails for a missing or null member.
    void require(std::string_view name) const {
        if (!present_)
            throw DecodeError(DecodeErrorKind::keyNotFound, "No value associated with key \"" + std::string(name) + "\".");
        if (null_)
            throw DecodeError(DecodeErrorKind::valueNotFound,
                              "Expected a value for key \"" + std::string(name) + "\" but found null instead.",
                              {std::string(name)});
    }
    /// An optional member: missing and null are absent.
    std::optional<T> takeOptional() && {
        if (!present_ || null_) return std::nullopt;
        if (failure_) std::rethrow_exception(failure_);
        return std::move(value_);
    }

private:
    bool present_ = false;
    bool null_ = false;
    std::optional<T> value_;
    std::exception_ptr failure_;
};

/// Runs `read` on each element while all succeed; after the first failure the remaining elements
/// are only read through, and the failure (with "[index]" on its coding path) is thrown at the end.
/// `expected`: the number of elements likely, reserved at once.
template <class T, class Read>
std::vector<T> arrayOf(od::value& value, Read&& read, std::size_t expected = 0) {
    std::vector<T> out;
    out.reserve(expected);
    std::exception_ptr failure;
    forEachElement(expectArray(value), [&](std::size_t index, od::value& element) {
        if (failure) return false;
        try {
            // A reader that hands out a reference (a cached value) is copied into place once.
            out.push_back(json::withIndex(index, [&]() -> decltype(auto) { return read(element); }));
        } catch (const SyntaxError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        return true;
    });
    if (failure) std::rethrow_exception(failure);
    return out;
}

namespace detail {
template <class Read>
auto readOpened(Document& document, Read& read) -> decltype(read(std::declval<od::value*>(), od::json_type())) {
    const od::json_type type = check(document.root().type());
    od::value root;
    const bool container = document.rootContainer(root);
    std::exception_ptr failure;
    std::optional<decltype(read(&root, type))> out;
    try {
        out.emplace(read(container ? &root : nullptr, type));
    } catch (const SyntaxError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    document.finish();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}
}  // namespace detail

/// Reads a whole document with `read` (given the root value, or none for a root that is no object
/// or array), checks that nothing follows it, and reports every failure as a DecodeError; a decode
/// failure counts only once the whole text has proved to be JSON.
template <class Read>
auto readDocument(std::string_view text, Read&& read) -> decltype(read(std::declval<od::value*>(), od::json_type())) {
    try {
        Document document(text);
        return detail::readOpened(document, read);
    } catch (const SyntaxError& e) {
        throw e.decodeError();
    }
}

/// readDocument() on buffers kept by the caller.
template <class Read>
auto readDocument(DocumentBuffers& buffers, std::string_view text, Read&& read)
    -> decltype(read(std::declval<od::value*>(), od::json_type())) {
    try {
        Document document(text, buffers);
        return detail::readOpened(document, read);
    } catch (const SyntaxError& e) {
        throw e.decodeError();
    }
}

/// "Expected to decode <expected> but found <what the type is> instead." as decode<T> words it
/// (valueNotFound for null).
[[noreturn]] void mismatch(std::string_view expected, od::json_type found);

/// The tree of one value's text, walked in full (a second, small parse).
Json treeOfText(std::string_view text);

/// One value's own text (as rawText gave it) iterated again, on a parser and buffer the thread
/// keeps for the purpose, so that the value can be decoded from its text without a tree. Documents
/// of this kind open at once on one thread (a value decoded inside another) each have their own.
class TextDocument {
public:
    explicit TextDocument(std::string_view text);
    ~TextDocument();
    TextDocument(const TextDocument&) = delete;
    TextDocument& operator=(const TextDocument&) = delete;

    /// The root when it is an object or array; else false, and the scalar root is read (and
    /// checked) into `scalar` as its tree.
    bool rootContainer(od::value& out, Json& scalar);
    /// Throws SyntaxError unless the text has been read to its end.
    void finish();

    /// A parser and buffer of the thread's.
    struct Slot;

private:
    Slot* slot_;
    od::document document_;
};

/// Decodes one value's text: `read` takes the root when it is an object or array, `decodeTree`
/// the tree of a scalar root (which no reader of objects takes). A decode failure counts once the
/// text has been read to its end.
template <class Read, class DecodeTree>
auto readText(std::string_view text, Read&& read, DecodeTree&& decodeTree)
    -> std::decay_t<decltype(decodeTree(std::declval<const Json&>()))> {
    using Result = std::decay_t<decltype(decodeTree(std::declval<const Json&>()))>;
    TextDocument document(text);
    od::value root;
    Json scalar;
    std::optional<Result> out;
    std::exception_ptr failure;
    try {
        if (document.rootContainer(root, scalar))
            out.emplace(read(root));
        else
            out.emplace(decodeTree(scalar));
    } catch (const SyntaxError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    document.finish();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

/// A hash of a whole text, read eight bytes at a time on four independent lanes: the caches below
/// hash every rule's text (a few hundred bytes), and a hash that takes one word at a time on a
/// single chain of multiplications spends most of its time waiting on that chain.
std::uint64_t textHash(std::string_view text) noexcept;

namespace detail {
/// A text with its hash, computed once per look-up and kept with the entry.
struct HashedText {
    std::string_view text;
    std::uint64_t hash;
    explicit HashedText(std::string_view t) : text(t), hash(textHash(t)) {}
    HashedText(std::string_view t, std::uint64_t h) : text(t), hash(h) {}
    friend bool operator==(const HashedText& a, const HashedText& b) { return a.text == b.text; }
};
struct HashedTextHash {
    std::size_t operator()(const HashedText& key) const noexcept { return static_cast<std::size_t>(key.hash); }
};
}  // namespace detail

/// Values already decoded from the same text: a snapshot repeats the same rules for many
/// applications, and identical text decodes to identical values. Keys point into the document,
/// which must outlive the cache, unless the cache keeps its texts: then it serves the documents that
/// follow one another (the next snapshot repeats nearly all of the last one's texts), and keeps what
/// the last whole document held (see beginDocument and endDocument). The first decoding of a text
/// walks it in full.
template <class T>
class TextCache {
    struct Slot;
    using Entry = std::pair<const detail::HashedText, Slot>;
    struct Slot {
        T value;
        /// The entry after this one in the last list read that held it (see Run).
        Entry* next = nullptr;
        /// The document that last held the text.
        std::uint64_t seen = 0;
        /// The key's text, when the cache keeps its texts.
        std::unique_ptr<char[]> text;
    };

public:
    explicit TextCache(bool keepsTexts = false) : keepsTexts_(keepsTexts) {}

    /// A document begins: the texts it holds are marked as its own as they are met.
    void beginDocument() {
        ++document_;
        held_ = 0;
    }
    /// The document was read in full: the texts it did not hold are let go. A document that failed
    /// part way lets none go; the next whole one does.
    void endDocument() {
        // Mostly the document held every text there is: then the entries need not be visited.
        if (!keepsTexts_ || held_ == values_.size()) return;
        for (auto& [key, slot] : values_)
            if (slot.seen == document_ && slot.next && slot.next->second.seen != document_) slot.next = nullptr;
        std::erase_if(values_, [this](const Entry& entry) { return entry.second.seen != document_; });
    }
    std::size_t size() const { return values_.size(); }

    /// Where the reading of one list stands. Lists repeat runs of the same texts in the same order
    /// (every application's policy ends in the global rules), so the text that followed the last one
    /// the previous time is compared first, and only a text that differs is hashed and looked up.
    class Run {
    private:
        friend class TextCache;
        Entry* last_ = nullptr;
    };

    /// The value's decoding by `decode` (which takes the value's tree), taken from the cache when
    /// the same text came before. `value` is consumed; a DecodeError comes after that.
    template <class Decode>
    const T& get(od::value& value, Decode&& decode) {
        const detail::HashedText key(rawText(value));
        if (const auto it = values_.find(key); it != values_.end()) {
            hold(it->second);
            return it->second.value;
        }
        return insert(key, decode(treeOfText(key.text))).second.value;
    }

    /// get() for the next element of a list, decoding a text met for the first time by `direct` when
    /// it knows the text's form (it gives the same value readText would give, and nothing for any
    /// other text), else with `read` straight from its values (see readText) instead of from its tree.
    template <class Direct, class Read, class DecodeTree>
    const T& getByReading(Run& run, od::value& value, Direct&& direct, Read&& read, DecodeTree&& decodeTree) {
        const std::string_view text = rawText(value);
        Entry* entry = run.last_ ? run.last_->second.next : nullptr;
        if (!entry || entry->first.text != text) entry = &entryOf(text, direct, read, decodeTree);
        hold(entry->second);
        if (run.last_) run.last_->second.next = entry;
        run.last_ = entry;
        return entry->second.value;
    }

private:
    template <class Direct, class Read, class DecodeTree>
    Entry& entryOf(std::string_view text, Direct&& direct, Read&& read, DecodeTree&& decodeTree) {
        const detail::HashedText key(text);
        if (const auto it = values_.find(key); it != values_.end()) return *it;
        if (std::optional<T> known = direct(key.text)) return insert(key, std::move(*known));
        return insert(key, readText(key.text, read, decodeTree));
    }

    /// Marks the entry as held by the document being read.
    void hold(Slot& slot) {
        if (slot.seen == document_) return;
        slot.seen = document_;
        ++held_;
    }

    Entry& insert(const detail::HashedText& key, T value) {
        ++held_;
        if (!keepsTexts_) return *values_.emplace(key, Slot{std::move(value), nullptr, document_, nullptr}).first;
        // The key views the cache's own copy of the text, which outlives the document.
        auto text = std::make_unique_for_overwrite<char[]>(key.text.size());
        std::copy(key.text.begin(), key.text.end(), text.get());
        const detail::HashedText kept(std::string_view(text.get(), key.text.size()), key.hash);
        return *values_.emplace(kept, Slot{std::move(value), nullptr, document_, std::move(text)}).first;
    }

    // Entries stay where they are when the map grows: runs point at them.
    std::unordered_map<detail::HashedText, Slot, detail::HashedTextHash> values_;
    bool keepsTexts_ = false;
    std::uint64_t document_ = 0;
    std::size_t held_ = 0;  // the entries the document being read has held so far
};

/// TextCache::get() for values inside a text read on its own (TextDocument), whose buffer the next
/// such text reuses: the cache keeps a copy of each distinct text.
template <class T>
class CopiedTextCache {
public:
    template <class Decode>
    const T& get(od::value& value, Decode&& decode) {
        return getText(rawText(value), decode);
    }

    /// get() for a value's text found by other means: `text` must be one whole value, which the
    /// first decoding reads (and so checks) in full.
    template <class Decode>
    const T& getText(std::string_view text, Decode&& decode) {
        if (const auto it = values_.find(text); it != values_.end()) return it->second;
        return values_.emplace(std::string(text), decode(treeOfText(text))).first->second;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return static_cast<std::size_t>(textHash(text)); }
    };
    std::unordered_map<std::string, T, Hash, std::equal_to<>> values_;
};


}  // namespace harrowmet::ondemand
