#pragma once

// Builds one JSON value from the events of nlohmann's SAX parser (Json::sax_parse), giving the same
// tree as Json::parse: a key that repeats in one object keeps its later value.
//
// Streaming readers use it to hold only a part of a large document as a tree at a time: they pass
// the events of that part on and take the value once it is complete. The member functions carry the
// parser's event names, so the builder also serves as a SAX handler by itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

class JsonTreeBuilder {
public:
    /// Containers opened and not yet closed; 0 before the first event and once a value is complete.
    std::size_t depth() const { return open_.size(); }
    /// The value built so far; the builder starts over empty.
    Json take();

    bool null();
    bool boolean(bool value);
    bool number_integer(std::int64_t value);
    bool number_unsigned(std::uint64_t value);
    bool number_float(double value, const std::string& text);
    /// Copies the text: the parser reuses its buffer.
    bool string(std::string& value);
    bool binary(Json::binary_t& value);
    bool start_object(std::size_t elements);
    bool key(std::string& name);
    bool end_object();
    bool start_array(std::size_t elements);
    bool end_array();
    /// As Json::parse: the parser's exception (parse_error, out_of_range) is thrown as it is.
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/, const Exception& error) {
        throw error;
    }

private:
    /// Puts a value where the next one belongs: the root, the end of the open array, or the member
    /// of the open object named by the last key.
    Json* place(Json value);

    Json root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

}  // namespace harrowmet
