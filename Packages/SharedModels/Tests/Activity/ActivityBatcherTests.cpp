/*
 * Checks how ActivityBatcher gathers events between drains and how ActivityBatch travels as JSON.
 * The batcher tests feed events through add() and read the result back with drain(), which empties
 * the buffer and resets the drop count. The result of add() matters as much as the contents: true
 * means the event went into an empty buffer, false that it joined or folded into a batch already
 * begun. No test waits for the flush interval; it is just read back. The batch tests cover the
 * exact JSON form, its failures and text that is not UTF-8.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SharedModels/Activity/ActivityBatch.h"
#include "SharedModels/Activity/ActivityBatcher.h"

namespace harrowmet {
namespace {

/// A connection of one program to `host`; events with different hosts are different observations.
ActivityEvent connection(const std::string& host, double time = 1'800'000'000, std::int64_t occurrences = 1,
                         std::vector<std::string> chain = {}) {
    // Host, time, occurrences and chain are the parts a test can vary. Of these, the folding tests
    // show that time, occurrences and chain may differ between two events that still fold
    // together.
    return ActivityEvent(Date::fromSecondsSince1970(time), ActivityEvent::Kind::network, "com.example.browser",
                         std::string("TEAM1"), std::nullopt, host, std::uint16_t{443}, std::nullopt,
                         ActivityEvent::Outcome::allowed, PolicySource::app, NetworkDirection::outbound, occurrences,
                         false, std::string("/usr/bin/browser"), std::nullopt, std::move(chain));
}

// Reduces events to their hosts in buffer order, so one comparison checks content, order and
// count.
std::vector<std::string> targets(const std::vector<ActivityEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.target());
    return out;
}

TEST(ActivityBatcherTests, CapacityIsAtLeastOne) {
    struct Case {
        std::int64_t requested;
        std::int64_t capacity;
    };
    // Requests of 0 and -5 are raised to 1, while 1 and 2000 stay as they are.
    for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{2000, 2000}}) {
        ActivityBatcher batcher(c.requested, 0.5);
        EXPECT_EQ(batcher.maxBatch(), c.capacity) << c.requested;
        EXPECT_EQ(batcher.flushInterval(), 0.5);
    }
}

TEST(ActivityBatcherTests, AddSignalsOnlyTheFirstEventOfABatch) {
    ActivityBatcher batcher(2000, 0.5);
    EXPECT_TRUE(batcher.isEmpty());
    EXPECT_TRUE(batcher.add(connection("a.example")));
    EXPECT_FALSE(batcher.add(connection("b.example")));
    EXPECT_FALSE(batcher.add(connection("a.example", 1'800'000'001)));  // a repeat folds
    const auto drained = batcher.drain();
    EXPECT_EQ(targets(drained.events), (std::vector<std::string>{"a.example", "b.example"}));
    // The repeat was added to the first event, 1 + 1 = 2, and left it in its place ahead of
    // "b.example".
    EXPECT_EQ(drained.events[0].occurrences(), 2);
    EXPECT_EQ(drained.dropped, 0);

    // Drained: empty again, and the next event starts a new batch.
    EXPECT_TRUE(batcher.isEmpty());
    // Draining with nothing buffered is allowed and gives an empty batch with no drops.
    const auto again = batcher.drain();
    EXPECT_TRUE(again.events.empty());
    EXPECT_EQ(again.dropped, 0);
    EXPECT_TRUE(batcher.add(connection("c.example")));
}

// A repeat is looked for among the newest 32 buffered events, which bounds the work of each add()
// however large the buffer is.
TEST(ActivityBatcherTests, FoldsOnlyWithinTheLast32Events) {
    ActivityBatcher batcher(2000, 0.5);
    batcher.add(connection("old.example"));
    for (int i = 0; i < 31; ++i) batcher.add(connection("host" + std::to_string(i) + ".example"));
    // 31 newer events: the old one is the 32nd from the end and still examined.
    EXPECT_FALSE(batcher.add(connection("old.example")));
    batcher.add(connection("host31.example"));
    batcher.add(connection("host32.example"));
    // Now 32 newer events follow it: the repeat is appended.
    EXPECT_FALSE(batcher.add(connection("old.example", 1'800'000'100)));
    const auto events = batcher.drain().events;
    // One old event, 33 others (host0 to host32) and the appended repeat make 35. The earlier
    // repeat folded and added no entry.
    ASSERT_EQ(events.size(), 35u);
    EXPECT_EQ(events.front().target(), "old.example");
    EXPECT_EQ(events.front().occurrences(), 2);
    EXPECT_EQ(events.back().target(), "old.example");
    EXPECT_EQ(events.back().occurrences(), 1);
}

TEST(ActivityBatcherTests, OnlyTheNewestMatchAbsorbs) {
    ActivityBatcher batcher(2000, 0.5);
    // This event ends at index 0, "b.example" at 1, the 32 fillers at 2 to 33 and the appended
    // repeat at 34.
    batcher.add(connection("a.example"));
    batcher.add(connection("b.example"));
    // Two buffered "a" events: the second is appended once the first is out of reach.
    for (int i = 0; i < 32; ++i) batcher.add(connection("fill" + std::to_string(i) + ".example"));
    batcher.add(connection("a.example", 1'800'000'010));  // appended: the first is out of reach
    // Folds into the entry at index 34, giving 1 + 5 = 6 occurrences and the later time. The entry
    // at index 0 keeps its count of 1, so a repeat is counted once even when two entries match.
    batcher.add(connection("a.example", 1'800'000'020, 5));
    const auto events = batcher.drain().events;
    ASSERT_EQ(events.size(), 35u);
    EXPECT_EQ(events[0].occurrences(), 1);
    EXPECT_EQ(events[34].occurrences(), 6);
    EXPECT_EQ(events[34].timestamp(), Date::fromSecondsSince1970(1'800'000'020));
}

// Folding adds the counts whichever event is later, but the chain comes from the event with the
// later time stamp. On a tie the newly added event wins.
TEST(ActivityBatcherTests, FoldKeepsTheLaterEventsFields) {
    struct Case {
        const char* name;
        double bufferedTime;
        double newTime;
        std::vector<std::string> expectedChain;
    };
    const std::vector<std::string> bufferedChain{"/usr/bin/old"};
    const std::vector<std::string> newChain{"/usr/bin/new"};
    for (const Case& c : {Case{"earlier new event", 200, 100, bufferedChain},
                          Case{"equal time stamps", 100, 100, newChain},
                          Case{"later new event", 100, 200, newChain}}) {
        ActivityBatcher batcher(10, 0.5);
        batcher.add(connection("a.example", c.bufferedTime, 3, bufferedChain));
        // The chains differ and the events still fold, so the chain is not part of what makes two
        // events the same observation.
        EXPECT_FALSE(batcher.add(connection("a.example", c.newTime, 4, newChain))) << c.name;
        const auto events = batcher.drain().events;
        ASSERT_EQ(events.size(), 1u) << c.name;
        // 3 buffered and 4 new occurrences make 7, also when the new event is the earlier one.
        EXPECT_EQ(events[0].occurrences(), 7) << c.name;
        EXPECT_EQ(events[0].chain(), c.expectedChain) << c.name;
        // An event that arrives late does not move the time back: buffered at 200 and then added
        // at 100, the entry stays at 200.
        EXPECT_EQ(events[0].timestamp(), Date::fromSecondsSince1970(std::max(c.bufferedTime, c.newTime))) << c.name;
    }
}

TEST(ActivityBatcherTests, FullBufferDropsTheOldestAndCounts) {
    ActivityBatcher batcher(3, 0.5);
    batcher.add(connection("a.example"));
    batcher.add(connection("b.example"));
    batcher.add(connection("c.example"));
    // The buffer is full with a, b and c, so "a" is dropped. The result is still false because b
    // and c remain and the batch goes on.
    EXPECT_FALSE(batcher.add(connection("d.example")));
    EXPECT_FALSE(batcher.add(connection("c.example")));  // folds, drops nothing
    // Drops "b", the oldest by now. The fold just before took no slot, so the total is two drops.
    EXPECT_FALSE(batcher.add(connection("e.example")));
    const auto drained = batcher.drain();
    EXPECT_EQ(targets(drained.events), (std::vector<std::string>{"c.example", "d.example", "e.example"}));
    EXPECT_EQ(drained.events[0].occurrences(), 2);
    EXPECT_EQ(drained.dropped, 2);

    // The ring starts over in order after a drain, and the count restarts at 0.
    for (const char* host : {"f", "g", "h", "i"}) batcher.add(connection(host));
    // Four hosts into three slots: "i" pushes out "f", which leaves g, h and i and one drop.
    const auto next = batcher.drain();
    EXPECT_EQ(targets(next.events), (std::vector<std::string>{"g", "h", "i"}));
    EXPECT_EQ(next.dropped, 1);
}

TEST(ActivityBatcherTests, CapacityOneReplacesAndSignals) {
    ActivityBatcher batcher(1, 0.5);
    EXPECT_TRUE(batcher.add(connection("a.example")));
    EXPECT_TRUE(batcher.add(connection("b.example")));  // the buffer was empty once "a" was dropped
    const auto drained = batcher.drain();
    EXPECT_EQ(targets(drained.events), (std::vector<std::string>{"b.example"}));
    // The replaced event counts as dropped although add() had signalled for it, so two signals can
    // precede a single drained event.
    EXPECT_EQ(drained.dropped, 1);
}

TEST(ActivityBatchTests, JsonRoundTrip) {
    const ActivityBatch empty{};
    // Comparing the whole document shows that an empty batch still writes both members, which
    // matters because decoding requires both.
    const Json emptyJson = encode(empty, JsonChannel::xpc);
    EXPECT_EQ(emptyJson, Json::parse(R"({"events":[],"droppedCount":0})"));
    EXPECT_EQ(decode<ActivityBatch>(emptyJson, JsonChannel::xpc), empty);

    // A quarter of a second is exact in a double at this size, so the time stamp can be compared
    // for equality after the change of epoch.
    const ActivityBatch batch{{connection("a.example", 1'800'000'000.25), connection("b.example")}, 7};
    const std::string text = JsonCodec<ActivityBatch>::encodeText(batch, JsonChannel::xpc);
    const Json parsed = Json::parse(text);
    // Dates in the XPC form: seconds since 2001.
    EXPECT_EQ(parsed["events"][0]["timestamp"].get<double>(), 1'800'000'000.25 - Date::referenceDateOffset);
    EXPECT_EQ(JsonCodec<ActivityBatch>::decodeText(text, JsonChannel::xpc), batch);
    // Equal batches must hash alike, also when one of them has been through text.
    EXPECT_EQ(std::hash<ActivityBatch>{}(JsonCodec<ActivityBatch>::decodeText(text, JsonChannel::xpc)),
              std::hash<ActivityBatch>{}(batch));
}

TEST(ActivityBatchTests, DecodingFailsAsAWhole) {
    // A valid text from the encoder, used at the end as the counterpart to the failing ones.
    const std::string event = JsonCodec<ActivityBatch>::encodeText({{connection("a.example")}, 0}, JsonChannel::xpc);
    // In turn: each member missing, events as an object, the count as text and as a fraction, an
    // event lacking required members, text cut short, and text that is no JSON.
    for (const char* text : {R"({"events":[]})", R"({"droppedCount":0})", R"({"events":{},"droppedCount":0})",
                             R"({"events":[],"droppedCount":"1"})", R"({"events":[],"droppedCount":1.5})",
                             R"({"events":[{"kind":"network"}],"droppedCount":0})", "[", "not json"}) {
        // Malformed text has to surface as DecodeError too, so a caller needs to catch just that
        // type. One bad event fails the whole batch.
        EXPECT_THROW(JsonCodec<ActivityBatch>::decodeText(text, JsonChannel::xpc), DecodeError) << text;
    }
    EXPECT_NO_THROW(JsonCodec<ActivityBatch>::decodeText(event, JsonChannel::xpc));
}

TEST(ActivityBatchTests, TextThatIsNotUtf8DoesNotFailTheBatch) {
    // The byte 0xFF can't occur in UTF-8. The space after it also ends the hex escape in the
    // literal.
    const ActivityBatch batch{{connection(std::string("/tmp/bad\xff name"))}, 0};
    const std::string text = JsonCodec<ActivityBatch>::encodeText(batch, JsonChannel::xpc);
    const ActivityBatch back = JsonCodec<ActivityBatch>::decodeText(text, JsonChannel::xpc);
    ASSERT_EQ(back.events.size(), 1u);
    // The bad byte comes back as U+FFFD, whose UTF-8 bytes are EF BF BD. The text around it is
    // kept, so the batch survives but does not equal the one sent.
    EXPECT_EQ(back.events[0].target(), "/tmp/bad\xEF\xBF\xBD name");
}

}  // namespace
}  // namespace harrowmet
