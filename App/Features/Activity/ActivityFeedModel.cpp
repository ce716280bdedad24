/*
 * Turns the activity store into what the feed page shows, and writes the chosen filter and search
 * text back to it. Changes of the groups, the registry's records or the program origins rebuild
 * the cached rows and then emit the changed signal; the other sources just emit, since tiles,
 * notes and the content state are computed on each read. Loading and clearing run as tasks on the
 * main executor, in a scope the destructor cancels. Callbacks handed to the store and to the
 * alerts hold a weak pointer and do nothing once it has expired.
 */
#include "Features/Activity/ActivityFeedModel.h"

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Features/Activity/ActivityNaming.h"
#include "Features/Activity/AskPromptModel.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "UI/Localization/ShellKeys.h"

namespace harrowmet {

// Gives a localization key, not text to show. The return after the switch covers a value outside
// the enumeration.
std::string_view title(FilterChip chip) {
    switch (chip) {
        case FilterChip::all: return "activity.filter.all";
        case FilterChip::network: return "activity.filter.network";
        case FilterChip::files: return "activity.filter.files";
        case FilterChip::programs: return "activity.filter.programs";
        case FilterChip::blocked: return "activity.filter.blocked";
    }
    return "activity.filter.all";
}

// Starts from the filter that lets everything through and narrows one field, so chips replace each
// other instead of combining. Blocked narrows the outcome and leaves the kind open. The model's
// appeared compares these results with the store's filter to find the chip again, so two chips
// must not give equal filters.
ActivityFilter filter(FilterChip chip) {
    ActivityFilter f = ActivityFilter::all();
    switch (chip) {
        case FilterChip::all: break;
        case FilterChip::network: f.kind = ActivityEvent::Kind::network; break;
        case FilterChip::files: f.kind = ActivityEvent::Kind::fileAccess; break;
        case FilterChip::programs: f.kind = ActivityEvent::Kind::processLaunch; break;
        case FilterChip::blocked: f.outcome = ActivityEvent::Outcome::blocked; break;
    }
    return f;
}

namespace {

// The two placeholders take the number of targets first and the count second; activityGroupRow
// passes them in that order.
std::string_view summaryKey(ActivityEvent::Kind kind) {
    switch (kind) {
        case ActivityEvent::Kind::network: return "activity.summary.network %lld %lld";
        case ActivityEvent::Kind::fileAccess: return "activity.summary.files %lld %lld";
        case ActivityEvent::Kind::processLaunch: return "activity.summary.programs %lld %lld";
    }
    return "activity.summary.network %lld %lld";
}

}  // namespace

ActivityGroupRow activityGroupRow(const ActivityAggregator::Group& group, const ApplicationRegistry* registry,
                                  const ProgramOriginLookup& origins) {
    ActivityGroupRow row;
    row.id = group.id;
    row.kindSymbol = std::string(systemImage(group.kind));
    row.appName = ActivityNaming::originName(group.latest, registry);
    row.programName = ActivityNaming::programName(group.latest);
    // No origin leaves the row without a note and not marked as outside a package. The rows are
    // rebuilt when the lookup reports, which fills it in.
    if (const std::optional<ProgramOrigin> origin = origins.of(ActivityNaming::programPath(group.latest))) {
        row.origin = originText(*origin);
        row.isOutsidePackage = origin->kind == ProgramOrigin::Kind::notFromPackage;
    }
    // A lone event shows its target, marked verbatim so that it is not looked up as a key.
    if (group.isSingle()) {
        row.summary.push_back(LocalizedText::verbatim(AskPromptTexts::displaySafe(group.latest.target())));
    } else {
        for (ActivityEvent::Kind kind : group.kinds()) {
            // The two maps are looked up apart, and a kind missing from either counts as 0. A kind
            // with 3 targets and a count of 12 gives the arguments 3 and 12.
            const auto targets = group.targetsByKind.find(kind);
            const auto counts = group.counts.find(kind);
            row.summary.emplace_back(
                std::string(summaryKey(kind)),
                std::vector<LocalizedText::Argument>{
                    static_cast<std::int64_t>(targets == group.targetsByKind.end() ? 0 : targets->second.size()),
                    counts == group.counts.end() ? std::int64_t{0} : counts->second});
        }
    }
    row.lastAt = group.lastAt;
    row.isInbound = group.latest.isInbound();
    row.badge = inheritanceBadge(group.source);
    row.outcomeKey = std::string(title(group.outcome));
    row.outcomeStatus = status(group.outcome);
    return row;
}

ActivityFeedModel::ActivityFeedModel(ActivityStore& store, ApplicationRegistry* registry, AskCenter* askCenter,
                                     Signal<>* asksChanged, AlertPresenter* alerts, Executor& mainExecutor, Clock& clock,
                                     ActivityAssistant* assistant, ProgramOriginLookup origins)
    : store_(store),
      registry_(registry),
      askCenter_(askCenter),
      alerts_(alerts),
      mainExecutor_(mainExecutor),
      clock_(clock),
      assistant_(assistant),
      origins_(std::move(origins)) {
    const auto emitChange = [this](const auto&) { changed.emit(); };
    // The rows are rebuilt before the signal, so a listener that reads them at once sees the new
    // groups.
    subscriptions_.push_back(store_.observeGroups([this](const auto&) {
        rebuildRows();
        changed.emit();
    }));
    subscriptions_.push_back(store_.observeSummary(emitChange));
    subscriptions_.push_back(store_.observeDroppedCount(emitChange));
    subscriptions_.push_back(store_.observeShowsAppleActivity(emitChange));
    if (asksChanged) subscriptions_.push_back(asksChanged->connect([this] { changed.emit(); }));
    if (registry_) subscriptions_.push_back(registry_->observeRecords([this](const auto&) {
        rebuildRows();
        changed.emit();
    }));
    // A finished lookup of origins may name programs the rows show.
    subscriptions_.push_back(origins_.subscribe([this] {
        rebuildRows();
        changed.emit();
    }));
    // Fills the rows for a store that already holds groups when the page is made.
    rebuildRows();
}

// The handlers hold a bare this, so they are dropped before the tasks are cancelled and before the
// members go.
ActivityFeedModel::~ActivityFeedModel() {
    *alive_ = false;
    subscriptions_.clear();
    tasks_.cancelAll();
}

void ActivityFeedModel::appeared() {
    // Ends a waiting search, since the draft it would send is replaced by the store's own text on
    // the next line.
    searchTimer_ = ScopedTimer();
    searchDraft_ = store_.searchText();
    // Stays on this chip if the store's filter matches none of them.
    selectedChip_ = FilterChip::all;
    for (FilterChip chip : filterChipAllCases)
        if (filter(chip) == store_.filter()) {
            selectedChip_ = chip;
            break;
        }
    std::weak_ptr<bool> alive = alive_;
    // The store keeps this function and may call it after the page is gone, so it captures the
    // registry and a weak pointer but not this.
    store_.displayName = [alive, registry = registry_](const ActivityEvent& event) -> std::optional<std::string> {
        // The registry outlives every page; the page only decides whether names are asked for.
        if (!alive.lock()) return std::nullopt;
        return ActivityNaming::originName(event, registry);
    };
    if (!store_.hasLoaded()) tasks_.spawn(mainExecutor_, load());
    changed.emit();
}

Task<void> ActivityFeedModel::load() { co_await store_.loadIfNeeded(); }

// Replaces the whole cache in the order of the store's groups, so row and group share an index
// until the groups change again.
void ActivityFeedModel::rebuildRows() {
    ++regroups_;
    const std::vector<ActivityAggregator::Group>& groups = store_.groups();
    rows_.clear();
    rows_.reserve(groups.size());
    for (const ActivityAggregator::Group& group : groups) rows_.push_back(activityGroupRow(group, registry_, origins_));
}

std::vector<StatTileContent> ActivityFeedModel::tiles() const {
    const ActivityStore::Summary& s = store_.summary();
    // The order is part of the contract: tapTile and the view's tile actions address these entries
    // by position, 0 for the total and 2 for the blocked ones.
    return {
        {s.total, "activity.summary.total", std::nullopt, FilterChip::all},
        {s.allowed, "activity.summary.allowed", SemanticStatus::allow, std::nullopt},
        {s.blocked, "activity.summary.blocked", SemanticStatus::block, FilterChip::blocked},
        {s.asked, "activity.summary.asked", SemanticStatus::ask, std::nullopt},
        {s.subjects, "activity.summary.subjects", std::nullopt, std::nullopt},
    };
}

std::optional<LocalizedText> ActivityFeedModel::droppedNote() const {
    if (store_.droppedCount() < 1) return std::nullopt;
    return LocalizedText("activity.dropped %lld", {store_.droppedCount()});
}

std::optional<LocalizedText> ActivityFeedModel::pendingBanner() const {
    if (!askCenter_ || askCenter_->queue().empty()) return std::nullopt;
    return LocalizedText(std::string(ShellKeys::activityPending), {static_cast<std::int64_t>(askCenter_->queue().size())});
}

// Groups win over everything else. A search without hits is told apart from an empty page, while a
// filter that lets nothing through, with no search text, counts as empty.
ActivityFeedModel::Content ActivityFeedModel::content() const {
    if (!store_.groups().empty()) return Content::list;
    if (!store_.searchText().empty()) return Content::searchEmpty;
    return Content::empty;
}

LocalizedText ActivityFeedModel::searchEmptyText() const {
    return LocalizedText("activity.search.noResults %@", {AskPromptTexts::displaySafe(store_.searchText())});
}

void ActivityFeedModel::select(FilterChip chip) {
    // Set before the store is told, so a handler that runs inside setFilter already reads the new
    // chip. The signal goes out even when the chip was selected before; the view needs it to check
    // a button again that the click has just unchecked.
    selectedChip_ = chip;
    store_.setFilter(filter(chip));
    changed.emit();
}

// A position past the end, or a tile without a chip such as the allowed count at 1, does nothing.
void ActivityFeedModel::tapTile(std::size_t index) {
    const std::vector<StatTileContent> all = tiles();
    if (index < all.size() && all[index].selects) select(*all[index].selects);
}

void ActivityFeedModel::setShowsAppleActivity(bool shows) { store_.setShowsAppleActivity(shows); }

void ActivityFeedModel::setSearchDraft(std::string text) {
    searchDraft_ = std::move(text);
    searchTimer_ = ScopedTimer();  // the previous keystroke's wait ends here
    // Typing back to the text the store already has needs no new search.
    if (searchDraft_ == store_.searchText()) return;
    if (searchDraft_.empty()) {
        store_.setSearchText(std::string());
        changed.emit();
        return;
    }
    // Each change replaces the timer. With "a" typed at 0 ms and "ab" at 100 ms, the first wait is
    // dropped and the store gets "ab" at 300 ms.
    searchTimer_ = ScopedTimer(clock_.scheduleAfter(searchDebounce, mainExecutor_, [this] {
        store_.setSearchText(searchDraft_);
        changed.emit();
    }));
}

void ActivityFeedModel::requestClear() {
    if (!alerts_ || !canClear()) return;
    // The callback gets a button's position, so the clearing button must stay first: 0 clears, any
    // other answer leaves the record alone.
    AlertRequest request{LocalizedText("activity.clear.confirm.title"), LocalizedText("activity.clear.confirm.message"),
                         {AlertRequest::Button{LocalizedText("activity.clear.confirm.action"), false, true},
                          AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionCancel)), true, false}}};
    // The answer may come after the page is gone; the weak pointer is tested before this is used.
    std::weak_ptr<bool> alive = alive_;
    alerts_->present(std::move(request), [this, alive](std::size_t button) {
        if (!alive.lock() || button != 0) return;
        tasks_.spawn(mainExecutor_, clear());
    });
}

Task<void> ActivityFeedModel::clear() {
    Log::ui().notice("Clearing the recorded activity");
    co_await store_.clear();
}

void ActivityFeedModel::requestAnalysis() {
    // The test covers both a missing assistant and an empty store, so the pointer is not null
    // here.
    if (canAnalyse()) assistant_->presentActivityAnalysis();
}

}  // namespace harrowmet
