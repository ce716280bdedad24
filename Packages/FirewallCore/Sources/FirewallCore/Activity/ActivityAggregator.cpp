/*
 * Folds a list of activity events into feed rows by walking it backwards once and adding each
 * event to an open Builder with an equal Key, or to a new one. absorb gathers counts, targets and
 * executables in the Builder, and makeGroup then moves them into the finished Group. Texts count
 * as equal when they are canonically equivalent, so the equality operators, the hashes and the
 * stable identifier must keep to that same notion. Builders point into the caller's event list,
 * which has to stay unchanged until the groups are made.
 */
#include "FirewallCore/Activity/ActivityAggregator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>

#include "FirewallCore/Activity/ActivityText.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {

using activity::textEqual;
using Kind = ActivityEvent::Kind;

namespace {

// A list of distinct texts in the order first met. The hashes answer most "not yet listed"
// questions without comparing texts, and narrow the rest to the texts with an equal hash.
struct TextList {
    std::vector<std::string> items;
    // Parallel to items: itemHashes[i] belongs to items[i], so both may only grow together, as
    // append does.
    std::vector<std::size_t> itemHashes;
    std::unordered_set<std::size_t> hashes;

    std::size_t size() const { return items.size(); }
    // The hash must come from text::canonicalHash, as it did when the entry was appended; with any
    // other hash a listed text would be missed.
    bool contains(const std::string& s, std::size_t hash) const {
        if (!hashes.count(hash)) return false;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (itemHashes[i] == hash && textEqual(items[i], s)) return true;
        return false;
    }
    // Does not look for duplicates itself, so the caller asks contains first to keep the items
    // distinct.
    void append(const std::string& s, std::size_t hash) {
        items.push_back(s);
        itemHashes.push_back(hash);
        hashes.insert(hash);
    }
};

// A group still being collected. The constructor takes only the key, the times and the pointer
// from the first event; its count, target and executable come from the absorb call that must
// follow, and makeGroup relies on counts holding at least one entry.
struct Builder {
    ActivityAggregator::Key key;
    // Set once from the first event walked and never lowered, so it is the earliest time only if
    // the walk runs from oldest to newest.
    Date firstAt;
    Date lastAt;
    std::map<Kind, std::int64_t> counts;
    TextList targets;
    std::map<Kind, TextList> targetsByKind;
    TextList executables;
    // Points into the caller's list until the group is made, so that the walk copies no event.
    const ActivityEvent* latest;

    Builder(ActivityAggregator::Key key, const ActivityEvent& first)
        : key(std::move(key)), firstAt(first.timestamp()), lastAt(first.timestamp()), latest(&first) {}
};

// Adds one event to the builder. The limit caps the overall target list and each kind's list
// separately; counts and executables are not capped by it.
void absorb(Builder& b, const ActivityEvent& event, std::int64_t limit) {
    auto& count = b.counts[event.kind()];
    // A kind met for the first time starts at zero, because the map value-initialises its entry.
    count = saturatingAdd(count, event.occurrences());
    if (event.timestamp() > b.lastAt) b.lastAt = event.timestamp();
    // On equal timestamps the event walked later wins, which is the one nearer the front of the
    // caller's list.
    if (event.timestamp() >= b.latest->timestamp()) b.latest = &event;

    const std::string& target = event.target();
    const std::size_t targetHash = text::canonicalHash(target);
    // The size is tested first, so a full list costs no search.
    if (static_cast<std::int64_t>(b.targets.size()) < limit && !b.targets.contains(target, targetHash))
        b.targets.append(target, targetHash);
    // Each kind fills its own list even when the overall one is full. With a limit of 2 and
    // network targets a and b already listed, a file access to c leaves targets at a, b but gives
    // fileAccess the list c.
    if (auto it = b.targetsByKind.find(event.kind()); it != b.targetsByKind.end()) {
        if (static_cast<std::int64_t>(it->second.size()) < limit && !it->second.contains(target, targetHash))
            it->second.append(target, targetHash);
    } else if (limit > 0) {
        // With a limit of zero or less a new kind gets no entry here although counts has it, so
        // targetsByKind can hold fewer kinds than counts.
        b.targetsByKind[event.kind()].append(target, targetHash);
    }

    if (const auto& exe = event.executable()) {
        const std::size_t exeHash = text::canonicalHash(*exe);
        if (!b.executables.contains(*exe, exeHash)) b.executables.append(*exe, exeHash);
    }
}

ActivityAggregator::Group makeGroup(Builder&& b) {
    // The largest count; a tie replaces the choice only in favour of the latest event's kind.
    Kind kind = b.counts.begin()->first;
    std::int64_t best = b.counts.begin()->second;
    std::int64_t total = 0;
    for (const auto& [k, n] : b.counts) {
        total = saturatingAdd(total, n);
        // With network 3 and fileAccess 3, network is chosen first and fileAccess replaces it only
        // if the latest event is a file access. With fileAccess 4 it wins whatever the latest
        // event is.
        if (n > best || (n == best && k == b.latest->kind())) {
            kind = k;
            best = n;
        }
    }
    std::map<Kind, std::vector<std::string>> targetsByKind;
    for (auto& [k, list] : b.targetsByKind) targetsByKind.emplace(k, std::move(list.items));
    // Braced initialisers are evaluated in order, and kind and total are settled above, so moving
    // counts out here takes nothing that is still to be read.
    return ActivityAggregator::Group{b.key.stableID(),
                                     kind,
                                     b.key.subject,
                                     b.key.outcome,
                                     b.latest->source(),
                                     b.firstAt,
                                     b.lastAt,
                                     total,
                                     std::move(b.counts),
                                     std::move(b.targets.items),
                                     std::move(targetsByKind),
                                     std::move(b.executables.items),
                                     *b.latest};
}

}  // namespace

bool operator==(const ActivityAggregator::Key& a, const ActivityAggregator::Key& b) {
    return a.outcome == b.outcome && textEqual(a.subject, b.subject) && textEqual(a.program, b.program);
}

Uuid ActivityAggregator::Key::stableID() const {
    std::string text = subject;
    text += '|';
    // The outcome enters by name, so reordering the enum keeps existing identifiers, while
    // renaming a case or changing the separators alters them.
    text += rawValue(outcome);
    text += '|';
    if (program) text += *program;
    // Keys that are equal as text must share their identifier.
    const std::string canonical = text::nfc(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(canonical.data(), canonical.size(), digest, &length, EVP_sha256(), nullptr);
    Uuid::Bytes bytes{};
    std::copy_n(digest, bytes.size(), bytes.begin());
    return Uuid::fromBytes(bytes);
}

std::vector<Kind> ActivityAggregator::Group::kinds() const {
    std::vector<Kind> out;
    for (Kind k : activityEventKindAllCases)
        if (counts.count(k)) out.push_back(k);
    return out;
}

bool operator==(const ActivityAggregator::Group& a, const ActivityAggregator::Group& b) {
    if (!(a.id == b.id && a.kind == b.kind && textEqual(a.subjectIdentifier, b.subjectIdentifier) &&
          a.outcome == b.outcome && a.source == b.source && a.firstAt == b.firstAt && a.lastAt == b.lastAt &&
          a.count == b.count && a.counts == b.counts && textEqual(a.targets, b.targets) &&
          textEqual(a.executables, b.executables) && a.latest == b.latest))
        return false;
    // With equal sizes, finding each kind of one map in the other proves that both have the same
    // kinds. The lists go through textEqual because the map's own comparison would compare strings
    // byte by byte.
    if (a.targetsByKind.size() != b.targetsByKind.size()) return false;
    for (const auto& [kind, list] : a.targetsByKind) {
        const auto it = b.targetsByKind.find(kind);
        if (it == b.targetsByKind.end() || !textEqual(list, it->second)) return false;
    }
    return true;
}

std::optional<std::string> ActivityAggregator::programName(const ActivityEvent& of) {
    if (!of.executable()) return std::nullopt;
    if (auto last = FilePath(*of.executable()).lastComponent()) return last;
    return of.executable();
}

std::vector<ActivityAggregator::Group> ActivityAggregator::groups(const std::vector<ActivityEvent>& from,
                                                                  const Options& options) {
    std::vector<Builder> builders;
    // Holds positions instead of pointers, since a growing vector may move its builders.
    std::unordered_map<Key, std::size_t> byKey;  // serves the infinite window: one group per key
    // A feed holds few distinct executables: parse each path once.
    std::unordered_map<std::string, std::optional<std::string>> programs;
    const bool unlimited = std::isinf(options.window);

    // For a newest-first feed this visits the oldest event first, so the target lists fill with
    // the earliest targets and firstAt is right.
    for (auto it = from.rbegin(); it != from.rend(); ++it) {
        const ActivityEvent& event = *it;
        std::optional<std::string> program;
        if (event.executable()) {
            // The inserted flag tells a new path from a known one. The keys compare byte by byte,
            // so another spelling of the same path merely costs one more parse.
            auto [p, inserted] = programs.try_emplace(*event.executable());
            if (inserted) p->second = programName(event);
            program = p->second;
        }
        Key key{event.subjectIdentifier(), event.outcome(), std::move(program)};

        Builder* found = nullptr;
        if (unlimited) {
            if (auto f = byKey.find(key); f != byKey.end()) found = &builders[f->second];
        } else {
            // Searches from the most recently opened group, so that an event joins the newest one
            // whose key and gap fit.
            for (auto b = builders.rbegin(); b != builders.rend(); ++b) {
                // The gap is measured from the group's last event, so a chain can outlast the
                // window. With a window of 60 and events at 100, 150 and 205, the gaps of 50 and
                // 55 keep one group, whereas an event at 270 is 65 later and opens another.
                if (b->key == key && event.timestamp().timeIntervalSince(b->lastAt) <= options.window) {
                    found = &*b;
                    break;
                }
            }
        }

        if (found) {
            absorb(*found, event, options.maxTargets);
            continue;
        }
        // The key is copied here because byKey takes over the original below.
        builders.emplace_back(key, event);
        // A new group always lists its first event's target.
        absorb(builders.back(), event, std::numeric_limits<std::int64_t>::max());
        byKey.insert_or_assign(std::move(key), builders.size() - 1);
    }

    std::vector<Group> result;
    result.reserve(builders.size());
    for (auto& b : builders) result.push_back(makeGroup(std::move(b)));
    // Groups with equal lastAt are ordered by descending subject, and those still tied stay in the
    // order they were opened. The comparison needs timestamps that are not NaN, which the
    // ActivityEvent constructor ensures.
    std::stable_sort(result.begin(), result.end(), [](const Group& a, const Group& b) {
        if (a.lastAt != b.lastAt) return a.lastAt > b.lastAt;
        return text::compareCanonical(a.subjectIdentifier, b.subjectIdentifier) > 0;
    });
    return result;
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ActivityAggregator::Options>::operator()(
    const harrowmet::ActivityAggregator::Options& o) const noexcept {
    return harrowmet::hashValues(o.window, o.maxTargets);
}

// Must give equal keys equal hashes, hence hashText for the texts; otherwise byKey would miss an
// open group and start a second one for the same key.
std::size_t std::hash<harrowmet::ActivityAggregator::Key>::operator()(const harrowmet::ActivityAggregator::Key& k) const noexcept {
    std::size_t seed = 0;
    harrowmet::activity::hashText(seed, k.subject);
    harrowmet::hashCombine(seed, k.outcome);
    harrowmet::activity::hashText(seed, k.program);
    return seed;
}

// Covers the fields that the equality operator compares. A field that equality ignores must not be
// added here, or equal groups could hash differently.
std::size_t std::hash<harrowmet::ActivityAggregator::Group>::operator()(
    const harrowmet::ActivityAggregator::Group& g) const noexcept {
    using harrowmet::hashCombine;
    using harrowmet::activity::hashText;
    std::size_t seed = 0;
    hashCombine(seed, g.id);
    hashCombine(seed, g.kind);
    hashText(seed, g.subjectIdentifier);
    hashCombine(seed, g.outcome);
    hashCombine(seed, g.source);
    hashCombine(seed, g.firstAt);
    hashCombine(seed, g.lastAt);
    hashCombine(seed, g.count);
    // std::map iterates in key order, so equal maps feed the seed in the same sequence however
    // they were filled.
    for (const auto& [kind, n] : g.counts) {
        hashCombine(seed, kind);
        hashCombine(seed, n);
    }
    hashText(seed, g.targets);
    for (const auto& [kind, list] : g.targetsByKind) {
        hashCombine(seed, kind);
        hashText(seed, list);
    }
    hashText(seed, g.executables);
    hashCombine(seed, g.latest);
    return seed;
}
