#pragma once

// Reads a policy snapshot from the events of nlohmann's SAX parser, one entry at a time.
//
// A snapshot's text is mostly its entries, and a tree of the whole document costs several times
// what its entries cost to decode. This reader builds a tree only of the snapshot's other members
// and of one entry at a time, which it decodes and drops before the next one starts. The outcome
// is that of decode<PolicySnapshot>(Json::parse(text)): the same snapshot, and for bad input the
// same error (the parser's exception for text that is not JSON, else the same DecodeError).
//
// Use: feed it the events of one JSON value, the whole document (Json::sax_parse(text, &reader))
// or the snapshot member of an enclosing document (pass that member's events on), then finish().
// JsonCodec<PolicySnapshot>::decodeText does this for a document that is the snapshot.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "FirewallCore/Snapshot/PolicySnapshot.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "FirewallCore/Support/JsonTreeBuilder.h"

namespace harrowmet {

class PolicySnapshotReader {
public:
    explicit PolicySnapshotReader(JsonChannel channel) : channel_(channel) {}

    // The parser's events.
    bool null();
    bool boolean(bool value);
    bool number_integer(std::int64_t value);
    bool number_unsigned(std::uint64_t value);
    bool number_float(double value, const std::string& text);
    bool string(std::string& value);
    bool binary(Json::binary_t& value);
    bool start_object(std::size_t elements);
    bool key(std::string& name);
    bool end_object();
    bool start_array(std::size_t elements);
    bool end_array();
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/, const Exception& error) {
        throw error;
    }

    /// Once the whole value has been fed: the snapshot, or what decode<PolicySnapshot> throws.
    PolicySnapshot finish();

private:
    /// The builder that takes a value starting now; null when the value is an "entries" array of the
    /// snapshot object, whose elements are then read one by one.
    JsonTreeBuilder* builderForValue(bool isArray);
    /// After each event: decodes the current entry once it is complete.
    void afterEvent();

    JsonChannel channel_;
    // Everything but the streamed "entries" arrays: the snapshot object with its other members (or,
    // when the document is no object, the whole of it).
    JsonTreeBuilder members_;
    // The element of "entries" being read.
    JsonTreeBuilder entry_;
    // The snapshot object's key "entries" was read and its value has not started yet.
    bool entriesKeyPending_ = false;
    bool inEntries_ = false;
    // The last "entries" member was an array read here; otherwise `members_` holds it, if any.
    bool entriesStreamed_ = false;
    std::vector<PolicySnapshot::Entry> entries_;
    // The first failure among the entries, raised by finish() once the whole text proved to be JSON
    // (Json::parse would have refused bad text before any decoding). Later entries are not decoded.
    std::exception_ptr entriesFailure_;
};

}  // namespace harrowmet
