#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Activity/AskCenter.h"
#include "Features/Activity/ActivityAssistant.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/Concurrency/Timer.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"
#include "UI/PolicyPresentation/ProgramOriginText.h"

namespace harrowmet {

class ApplicationRegistry;

enum class FilterChip { all, network, files, programs, blocked };
inline constexpr std::array<FilterChip, 5> filterChipAllCases = {FilterChip::all, FilterChip::network, FilterChip::files,
                                                                 FilterChip::programs, FilterChip::blocked};
std::string_view title(FilterChip chip);
ActivityFilter filter(FilterChip chip);

/// One row of the feed, computed once per regrouping.
struct ActivityGroupRow {
    Uuid id;
    std::string kindSymbol;
    std::string appName;
    std::optional<std::string> programName;
    /// Where the acting program comes from ("origin.*"); none while that is looked up or when the
    /// event names no program by its path.
    std::optional<LocalizedText> origin;
    /// Not from a package: drawn orange, as on the application's page.
    bool isOutsidePackage = false;
    /// The target of a single event (verbatim), else the counts per kind joined by " · ".
    std::vector<LocalizedText> summary;
    Date lastAt;
    bool isInbound = false;
    InheritanceBadge badge = InheritanceBadge::fromGlobal;
    std::string outcomeKey;
    SemanticStatus outcomeStatus = SemanticStatus::neutral;
    friend bool operator==(const ActivityGroupRow&, const ActivityGroupRow&) = default;
};

/// The row of one group; the origin as `origins` knows it now.
ActivityGroupRow activityGroupRow(const ActivityAggregator::Group& group, const ApplicationRegistry* registry,
                                  const ProgramOriginLookup& origins = {});

struct StatTileContent {
    std::int64_t count = 0;
    std::string captionKey;
    std::optional<SemanticStatus> status;
    /// The chip a tap selects; none when the tile does nothing.
    std::optional<FilterChip> selects;
    friend bool operator==(const StatTileContent&, const StatTileContent&) = default;
};

/// The activity page: tiles, chips, search with its debounce, the pending-ask banner, the dropped
/// note, the rows and the clearing. Everything it shows comes from the store, which does the
/// filtering, the search and the grouping; the page only sets the store's filter and search text.
/// Main thread only.
class ActivityFeedModel {
public:
    static constexpr Duration searchDebounce = std::chrono::milliseconds(200);

    enum class Content { list, searchEmpty, empty };

    /// `registry`, `askCenter`, `asksChanged` (emitted after each change of the ask queue), `alerts` and
    /// `assistant` may be null; all must outlive the model. The rows follow `origins` as it learns.
    ActivityFeedModel(ActivityStore& store, ApplicationRegistry* registry, AskCenter* askCenter, Signal<>* asksChanged,
                      AlertPresenter* alerts, Executor& mainExecutor, Clock& clock,
                      ActivityAssistant* assistant = nullptr, ProgramOriginLookup origins = {});
    ActivityFeedModel(const ActivityFeedModel&) = delete;
    ActivityFeedModel& operator=(const ActivityFeedModel&) = delete;
    ~ActivityFeedModel();

    /// Each time the page is shown: takes the search and filter back from the store, gives the store
    /// the page's names for its search and loads it once.
    void appeared();

    // ---- what the page shows ---------------------------------------------------------------------
    bool showsSummary() const { return !store_.isEmpty(); }
    std::vector<StatTileContent> tiles() const;
    FilterChip selectedChip() const { return selectedChip_; }
    bool showsAppleActivity() const { return store_.showsAppleActivity(); }
    /// "activity.dropped %lld"; none while nothing was dropped.
    std::optional<LocalizedText> droppedNote() const;
    /// "activity.pending %lld"; none while no ask waits.
    std::optional<LocalizedText> pendingBanner() const;
    Content content() const;
    /// "activity.search.noResults %@" with the search text.
    LocalizedText searchEmptyText() const;
    const std::vector<ActivityGroupRow>& rows() const { return rows_; }
    const std::vector<ActivityAggregator::Group>& groups() const { return store_.groups(); }
    const std::string& searchDraft() const { return searchDraft_; }
    bool canClear() const { return !store_.isEmpty(); }
    bool offersAnalysis() const { return assistant_ != nullptr; }
    bool canAnalyse() const { return assistant_ && !store_.isEmpty(); }

    // ---- input -----------------------------------------------------------------------------------
    void select(FilterChip chip);
    void tapTile(std::size_t index);
    void setShowsAppleActivity(bool shows);
    /// The search field's text: reaches the store 0.2 s after the last change, an empty text at once.
    void setSearchDraft(std::string text);
    /// Asks first; the destructive button clears.
    void requestClear();
    void requestAnalysis();

    /// Once per change of what the page shows.
    Signal<> changed;
    /// How many times the rows were rebuilt.
    std::uint64_t regroupCount() const { return regroups_; }

private:
    void rebuildRows();
    Task<void> load();
    Task<void> clear();

    ActivityStore& store_;
    ApplicationRegistry* registry_;
    AskCenter* askCenter_;
    AlertPresenter* alerts_;
    Executor& mainExecutor_;
    Clock& clock_;
    ActivityAssistant* assistant_;
    ProgramOriginLookup origins_;

    FilterChip selectedChip_ = FilterChip::all;
    std::string searchDraft_;
    std::vector<ActivityGroupRow> rows_;
    std::uint64_t regroups_ = 0;
    ScopedTimer searchTimer_;
    std::vector<Subscription> subscriptions_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    TaskScope tasks_;  // last: its tasks go before what they use
};

}  // namespace harrowmet
