/*
 * Keeps events in buckets by subject, kind and allowed-or-not. Inserting either folds the event
 * into a held entry or appends it with the next sequence number, then applies the bucket limit
 * and, when the total has grown too far, trims the oldest entries across all buckets. Sorted reads
 * gather pointers to the entries and order them by timestamp and then sequence. Between calls
 * count_ equals the number of slots in all buckets, so code that adds or removes slots must adjust
 * or recount it.
 */
#include "FirewallCore/Activity/ActivityWindow.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "FirewallCore/Activity/ActivityFolding.h"
#include "FirewallCore/Activity/ActivityText.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

namespace {

// Entry a is older than b: earlier timestamp, or equal timestamps and earlier arrival.
bool isOlder(Date aTime, std::uint64_t aSequence, Date bTime, std::uint64_t bSequence) {
    if (aTime != bTime) return aTime < bTime;
    // No two held entries share a sequence number, so it settles the order of equal timestamps.
    return aSequence < bSequence;
}

// Equal for any two events a fold may join (and usually different otherwise).
std::size_t foldHashOf(const ActivityEvent& e, std::int64_t windowIndex) {
    using activity::hashText;
    // Only properties that a fold also compares may go in here. Mixing in anything else would give
    // two joinable events different hashes, and the scan in insert would pass over the match.
    // Equal hashes alone prove nothing, so insert still compares the fields.
    std::size_t seed = 0;
    hashText(seed, e.target());
    hashText(seed, e.subjectIdentifier());
    hashText(seed, e.executable());
    hashText(seed, e.chain());
    hashCombine(seed, e.source());
    hashCombine(seed, windowIndex);
    return seed;
}

// A value here is what marks a slot as foldable. An allowed read whose timestamp has no window
// number is therefore stored as an ordinary entry.
std::optional<std::int64_t> foldWindow(const ActivityEvent& e) {
    if (!ActivityFolding::isFoldable(e)) return std::nullopt;
    return ActivityFolding::windowIndex(e.timestamp());
}

std::vector<ActivityEvent> eventsByAge(std::vector<const ActivityWindow::Entry*>& entries) {
    // Sorting pointers leaves the entries in place, and each event is copied once, already in its
    // final position. The buckets must not change while these pointers are in use.
    std::sort(entries.begin(), entries.end(), [](const ActivityWindow::Entry* a, const ActivityWindow::Entry* b) {
        return isOlder(a->event.timestamp(), a->sequence, b->event.timestamp(), b->sequence);
    });
    std::vector<ActivityEvent> out;
    out.reserve(entries.size());
    for (const auto* e : entries) out.push_back(e->event);
    return out;
}

}  // namespace

// The lower limit of 1 matters to later steps: with perBucket 0 insert would drop each new entry
// at once, and with capacity 0 the cut in trim would be the end of the vector, which must not be
// read.
ActivityWindow::ActivityWindow(std::int64_t perBucket, std::int64_t capacity)
    : perBucket_(std::max<std::int64_t>(perBucket, 1)), capacity_(std::max<std::int64_t>(capacity, 1)) {}

std::size_t ActivityWindow::BucketHash::operator()(const ActivityBucket& b) const noexcept {
    return std::hash<ActivityBucket>{}(b);
}

std::size_t ActivityWindow::BucketHash::operator()(const BucketRef& b) const noexcept {
    // The same steps as std::hash<ActivityBucket>.
    std::size_t seed = 0;
    // If these steps gave another value, insert would miss a bucket that is held, treat it as new
    // and skip the folding scan.
    hashCombine(seed, text::canonicalHash(b.subject));
    hashCombine(seed, b.kind);
    hashCombine(seed, b.isAllowed);
    return seed;
}

bool ActivityWindow::BucketEqual::operator()(const BucketRef& a, const ActivityBucket& b) const {
    return a.kind == b.kind && a.isAllowed == b.isAllowed && text::canonicallyEqual(a.subject, b.subject);
}

void ActivityWindow::insert(ActivityEvent event) {
    const auto window = foldWindow(event);
    // The key only views the subject text, so it must not be used once the event has been moved
    // into a slot.
    const BucketRef key{event.subjectIdentifier(), event.kind(), event.outcome() == ActivityEvent::Outcome::allowed};
    auto bucket = buckets_.find(key);
    const bool created = bucket == buckets_.end();
    if (created) bucket = buckets_.try_emplace(ActivityBucket(event)).first;
    Slots& slots = bucket->second;

    // The zero stored for an event that cannot fold is not compared, because the scan checks the
    // foldable flag first.
    const std::size_t hash = window ? foldHashOf(event, *window) : 0;
    if (window && !created) {
        // The scan runs from the latest arrival backwards, so a repeat of something recent is
        // found early. A newly created bucket has nothing to join and skips it.
        for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
            if (!it->foldable || it->foldHash != hash) continue;
            const ActivityEvent& held = it->entry.event;
            if (activity::textEqual(held.target(), event.target()) && held.isSameObservation(event) &&
                activity::textEqual(held.chain(), event.chain()) &&
                ActivityFolding::windowIndex(held.timestamp()) == window) {
                // The entry keeps its sequence and its place; only its event changes.
                // What the hash covers is equal in both, so it stays valid.
                it->entry.event = held.absorbing(event);
                // No slot was added, so the count, the next sequence number and both limits need
                // no attention.
                return;
            }
        }
    }

    slots.push_back(Slot{Entry{nextSequence_++, std::move(event)}, window.has_value(), hash});
    ++count_;
    // The earliest appended go first, whatever their timestamps.
    while (static_cast<std::int64_t>(slots.size()) > perBucket_) {
        slots.pop_front();
        --count_;
    }
    // With a capacity of 1000 the trim starts at 1101 entries and leaves 1000, so its cost is
    // spread over at least 101 additions. Below a capacity of 10 the margin rounds down to 0 and
    // the first excess entry triggers it.
    if (count_ > capacity_ + capacity_ / 10) trim();
}

void ActivityWindow::insert(const std::vector<ActivityEvent>& contentsOf) {
    for (const auto& event : contentsOf) insert(event);
}

void ActivityWindow::trim() {
    std::vector<Age>& ages = trimAges_;
    ages.clear();
    ages.reserve(static_cast<std::size_t>(count_));
    for (const auto& [bucket, slots] : buckets_)
        for (const auto& slot : slots) ages.push_back({slot.entry.event.timestamp(), slot.entry.sequence});
    const auto older = [](const Age& a, const Age& b) { return isOlder(a.timestamp, a.sequence, b.timestamp, b.sequence); };
    // Only the cut-off matters, so a selection is enough; the order of age is total.
    const auto cut = ages.begin() + static_cast<std::ptrdiff_t>(ages.size() - static_cast<std::size_t>(capacity_));
    // For 1101 entries and a capacity of 1000 the cut is position 101, with the 101 older entries
    // moved before it. The entry at the cut is itself kept, since removal asks for strictly older.
    // The position is valid only while more entries than the capacity are held, which insert
    // checks before calling.
    std::nth_element(ages.begin(), cut, ages.end(), older);
    const Age cutoff = *cut;

    // The total is rebuilt from the surviving buckets during the sweep.
    count_ = 0;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        const auto cut = [&](const Slot& s) {
            return isOlder(s.entry.event.timestamp(), s.entry.sequence, cutoff.timestamp, cutoff.sequence);
        };
        // Arrival order is mostly time order: the old entries sit at the front and go without
        // moving the rest; only stragglers further in need the general removal.
        Slots& slots = it->second;
        while (!slots.empty() && cut(slots.front())) slots.pop_front();
        if (std::any_of(slots.begin(), slots.end(), cut)) std::erase_if(slots, cut);
        if (it->second.empty()) {
            // Dropping a bucket that has become empty keeps bucketKeys free of empty ones. The
            // erase returns the next position, so the loop advances by hand in the other branch
            // only.
            it = buckets_.erase(it);
        } else {
            count_ += static_cast<std::int64_t>(it->second.size());
            ++it;
        }
    }
}

template <class F>
void ActivityWindow::forEachEntry(F&& f) const {
    for (const auto& [bucket, slots] : buckets_)
        for (const auto& slot : slots) f(slot.entry);
}

std::vector<ActivityEvent> ActivityWindow::elements() const {
    std::vector<const Entry*> all;
    all.reserve(static_cast<std::size_t>(count_));
    // Addresses are enough here, because nothing changes the buckets before eventsByAge has copied
    // the events out.
    forEachEntry([&](const Entry& e) { all.push_back(&e); });
    return eventsByAge(all);
}

std::vector<ActivityEvent> ActivityWindow::events(const std::string& forSubject) const {
    std::vector<const Entry*> found;
    // A subject has at most one bucket per kind and allowed-or-not: look those up directly.
    for (ActivityEvent::Kind kind : activityEventKindAllCases) {
        for (bool isAllowed : {true, false}) {
            const auto it = buckets_.find(ActivityBucket(forSubject, kind, isAllowed));
            if (it == buckets_.end()) continue;
            for (const auto& slot : it->second) found.push_back(&slot.entry);
        }
    }
    return eventsByAge(found);
}

std::vector<ActivityBucket> ActivityWindow::bucketKeys() const {
    std::vector<ActivityBucket> keys;
    keys.reserve(buckets_.size());
    for (const auto& [bucket, slots] : buckets_) keys.push_back(bucket);
    return keys;
}

std::vector<ActivityWindow::Entry> ActivityWindow::entries(const ActivityBucket& in) const {
    std::vector<Entry> out;
    const auto it = buckets_.find(in);
    if (it == buckets_.end()) return out;
    for (const auto& slot : it->second) out.push_back(slot.entry);
    return out;
}

void ActivityWindow::removeAll() {
    buckets_.clear();
    count_ = 0;
}

void ActivityWindow::removeSubjects(const std::function<bool(const std::string&)>& where) {
    // The predicate is asked once per bucket, so a subject with several kinds or outcomes is asked
    // about repeatedly and needs the same answer each time, or only part of it is removed.
    std::erase_if(buckets_, [&](const auto& pair) { return where(pair.first.subject); });
    count_ = 0;
    // Whole buckets of differing sizes were erased, so the entries are counted afresh.
    for (const auto& [bucket, slots] : buckets_) count_ += static_cast<std::int64_t>(slots.size());
}

}  // namespace harrowmet
