#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FirewallCore/Activity/ActivityBucket.h"
#include "FirewallCore/Activity/ActivityEvent.h"

namespace harrowmet {

/// The bounded store of recent activity: at most `perBucket` events per application, kind and
/// allowed-or-not, repeated allowed reads of one file folded as they arrive, and the oldest events
/// cut when the whole store grows a tenth past its capacity. A plain value; its owner serialises use.
class ActivityWindow {
public:
    struct Entry {
        std::uint64_t sequence;
        ActivityEvent event;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    /// Arguments below 1 are raised to 1.
    ActivityWindow(std::int64_t perBucket, std::int64_t capacity);

    std::int64_t perBucket() const { return perBucket_; }
    std::int64_t capacity() const { return capacity_; }
    std::int64_t count() const { return count_; }
    bool isEmpty() const { return count_ == 0; }
    std::uint64_t nextSequence() const { return nextSequence_; }

    void insert(ActivityEvent event);
    void insert(const std::vector<ActivityEvent>& contentsOf);

    /// Every held event, oldest first (by timestamp, then arrival).
    std::vector<ActivityEvent> elements() const;
    /// The held events of the subject (exactly that identifier), oldest first.
    std::vector<ActivityEvent> events(const std::string& forSubject) const;

    /// The buckets held, in no particular order; none is empty.
    std::vector<ActivityBucket> bucketKeys() const;
    /// A bucket's entries in arrival order; empty when the bucket is not held.
    std::vector<Entry> entries(const ActivityBucket& in) const;

    /// Empties the window; sequences go on from where they were.
    void removeAll();
    void removeSubjects(const std::function<bool(const std::string&)>& where);

private:
    // An entry with the hash of what a fold compares (target, observation, chain, window), kept for
    // foldable events so that the scan of a full bucket compares integers first.
    struct Slot {
        Entry entry;
        bool foldable;
        std::size_t foldHash;
    };
    using Slots = std::deque<Slot>;

    // A bucket looked up by the event's own subject text, so that only a new bucket copies it.
    struct BucketRef {
        std::string_view subject;
        ActivityEvent::Kind kind;
        bool isAllowed;
    };
    // Hashes and compares as std::hash and == of ActivityBucket do.
    struct BucketHash {
        using is_transparent = void;
        std::size_t operator()(const ActivityBucket& b) const noexcept;
        std::size_t operator()(const BucketRef& b) const noexcept;
    };
    struct BucketEqual {
        using is_transparent = void;
        bool operator()(const ActivityBucket& a, const ActivityBucket& b) const { return a == b; }
        bool operator()(const BucketRef& a, const ActivityBucket& b) const;
        bool operator()(const ActivityBucket& a, const BucketRef& b) const { return (*this)(b, a); }
    };
    struct Age {
        Date timestamp;
        std::uint64_t sequence;
    };

    void trim();
    template <class F>
    void forEachEntry(F&& f) const;

    std::int64_t perBucket_;
    std::int64_t capacity_;
    std::int64_t count_ = 0;
    std::unordered_map<ActivityBucket, Slots, BucketHash, BucketEqual> buckets_;
    std::uint64_t nextSequence_ = 0;
    // Kept between trims: a trim runs about once per thousands of inserts over the whole window.
    std::vector<Age> trimAges_;
};

}  // namespace harrowmet
