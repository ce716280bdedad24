#include "FirewallCore/Snapshot/PolicySnapshotReader.h"

#include <utility>

namespace harrowmet {

namespace {
constexpr const char* entriesKey = "entries";
}  // namespace

JsonTreeBuilder* PolicySnapshotReader::builderForValue(bool isArray) {
    if (inEntries_) return &entry_;
    if (entriesKeyPending_) {
        entriesKeyPending_ = false;
        // Like the tree, where a repeated key keeps its later value, a later "entries" member
        // replaces whatever an earlier one held.
        entries_.clear();
        entriesFailure_ = nullptr;
        entriesStreamed_ = isArray;
        if (isArray) {
            inEntries_ = true;
            return nullptr;
        }
        // Anything else goes into the tree, where decoding fails on it as it would on any tree.
        std::string key = entriesKey;
        members_.key(key);
    }
    return &members_;
}

void PolicySnapshotReader::afterEvent() {
    if (!inEntries_ || entry_.depth() != 0) return;
    const Json value = entry_.take();
    if (entriesFailure_) return;
    const std::size_t index = entries_.size();
    try {
        entries_.push_back(json::withPath(entriesKey, [&] {
            return json::withIndex(index, [&] { return decode<PolicySnapshot::Entry>(value, channel_); });
        }));
    } catch (...) {
        entriesFailure_ = std::current_exception();
    }
}

bool PolicySnapshotReader::null() {
    builderForValue(false)->null();
    afterEvent();
    return true;
}

bool PolicySnapshotReader::boolean(bool value) {
    builderForValue(false)->boolean(value);
    afterEvent();
    return true;
}

bool PolicySnapshotReader::number_integer(std::int64_t value) {
    builderForValue(false)->number_integer(value);
    afterEvent();
    return true;
}

bool PolicySnapshotReader::number_unsigned(std::uint64_t value) {
    builderForValue(false)->number_unsigned(value);
    afterEvent();
    return true;
}

bool PolicySnapshotReader::number_float(double value, const std::string& text) {
    builderForValue(false)->number_float(value, text);
    afterEvent();
    return true;
}

bool PolicySnapshotReader::string(std::string& value) {
    builderForValue(false)->string(value);
    afterEvent();
    return true;
}

bool PolicySnapshotReader::binary(Json::binary_t& value) {
    builderForValue(false)->binary(value);
    afterEvent();
    return true;
}

bool PolicySnapshotReader::start_object(std::size_t elements) {
    return builderForValue(false)->start_object(elements);
}

bool PolicySnapshotReader::key(std::string& name) {
    if (inEntries_) return entry_.key(name);
    // A key directly inside the snapshot object: the "entries" key waits for its value.
    if (members_.depth() == 1 && name == entriesKey) {
        entriesKeyPending_ = true;
        return true;
    }
    return members_.key(name);
}

bool PolicySnapshotReader::end_object() {
    if (!inEntries_) return members_.end_object();
    entry_.end_object();
    afterEvent();
    return true;
}

bool PolicySnapshotReader::start_array(std::size_t elements) {
    JsonTreeBuilder* builder = builderForValue(true);
    return builder ? builder->start_array(elements) : true;
}

bool PolicySnapshotReader::end_array() {
    if (!inEntries_) return members_.end_array();
    if (entry_.depth() == 0) {  // the end of "entries" itself
        inEntries_ = false;
        return true;
    }
    entry_.end_array();
    afterEvent();
    return true;
}

PolicySnapshot PolicySnapshotReader::finish() {
    const Json members = members_.take();
    // Without an "entries" array read here there is nothing of the document outside the tree.
    if (!entriesStreamed_ || !members.is_object()) return decode<PolicySnapshot>(members, channel_);
    if (entriesFailure_) std::rethrow_exception(entriesFailure_);
    return JsonCodec<PolicySnapshot>::decodeWithEntries(members, std::move(entries_), channel_);
}

}  // namespace harrowmet
