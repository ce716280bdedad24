/*
 * Turns a batch of activity events into JSON text and back, and hashes it. A sender hands its
 * drained events to activityBatchText, which goes through encodeText and encode; a receiver calls
 * decodeText, which parses the text and then decodes the document. The sending side reports a
 * failure as an absent text, the receiving side as a DecodeError.
 */
#include "SharedModels/Activity/ActivityBatch.h"

#include <utility>

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

Json JsonCodec<ActivityBatch>::encode(const ActivityBatch& v, JsonChannel channel) {
    Json o = Json::object();
    o["events"] = json::encodeArray(v.events, channel);
    o["droppedCount"] = v.droppedCount;
    return o;
}

ActivityBatch JsonCodec<ActivityBatch>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    ActivityBatch batch;
    batch.events = json::field(j, "events", [channel](const Json& v) { return json::codedArray<ActivityEvent>(v, channel); });
    batch.droppedCount = json::integerField<std::int64_t>(j, "droppedCount");
    return batch;
}

std::string JsonCodec<ActivityBatch>::encodeText(const ActivityBatch& v, JsonChannel channel) {
    return json::dumpLenient(encode(v, channel));
}

ActivityBatch JsonCodec<ActivityBatch>::decodeText(std::string_view text, JsonChannel channel) {
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::exception& e) {
        // Parsing happens before decodeDocument is entered, so the parser's own exception has to
        // be converted here.
        throw DecodeError::dataCorrupted(std::string("The given data was not valid JSON: ") + e.what());
    }
    return decodeDocument<ActivityBatch>(document, channel);
}

std::optional<std::string> activityBatchText(std::vector<ActivityEvent> events, std::int64_t droppedCount) {
    // A non-zero droppedCount alone gives no text. ActivityBatcher::drain never produces that
    // pair, since its buffer still holds events after a drop.
    if (events.empty()) return std::nullopt;
    try {
        return JsonCodec<ActivityBatch>::encodeText(ActivityBatch{std::move(events), droppedCount}, JsonChannel::xpc);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ActivityBatch>::operator()(const harrowmet::ActivityBatch& b) const noexcept {
    // The count, each event, the dropped count: hashCombine of a list starts with its length.
    std::size_t seed = 0;
    harrowmet::hashCombine(seed, b.events);
    harrowmet::hashCombine(seed, b.droppedCount);
    return seed;
}
