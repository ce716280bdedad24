/*
 * Builds the widgets of the network editor once, in the constructor, and from then on only fills
 * them with what the model reports. A click starts an operation on the model and sets no result
 * itself; the model's change signal schedules a refresh, which reads the state back into the
 * widgets. The two rule lists also keep the rows they last drew, so that a refresh can skip an
 * unchanged list and a row number can be turned back into its rule. A minute timer redraws the
 * lists while a listed rule has an expiry. Adding and editing rules go through a sheet that hands
 * the finished rule back through a callback.
 */
#include "Features/Applications/Network/NetworkPolicyEditorView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/SourceBadgeWidget.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorScopeHeaderView.h"
#include "UI/PolicyEditors/RuleListWidget.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

namespace {

// Localization keys for one rule list, not the texts themselves: each goes through localized()
// before it is drawn.
struct ListTexts {
    const char* header;
    const char* empty;
    const char* add;
    const char* include;
};

ListTexts texts(NetworkListKind list) {
    if (list == NetworkListKind::whitelist)
        return {"network.whitelist", "network.whitelist.empty", "network.whitelist.add", "network.includeGlobalWhitelist"};
    return {"network.blacklist", "network.blacklist.empty", "network.blacklist.add", "network.includeGlobalBlacklist"};
}

}  // namespace

// Widgets that exist only for one kind of scope keep their null pointers in the other, and
// refresh() tests those pointers. The context's store is dereferenced at once, so it must be set
// before an editor is made.
NetworkPolicyEditorView::NetworkPolicyEditorView(const PolicyEditorContext& context, PolicyEditorScope scope, QWidget* parent)
    : EditorPageWidget(context, parent),
      model_(std::make_shared<NetworkPolicyEditorViewModel>(scope, *context.store, context.registeredAppCount)),
      minuteTimer_(new QTimer(this)) {
    EditorFormWidget* f = form();
    f->setTitle(localized("network.title"), scopeSubtitle(context_, scope));
    addAssistantButton(AssistantTopic{AssistantTopic::Kind::explainSection, scope.app(), "network",
                                      "ai.scene.explainSection", "ai.explain.section"});
    header_ = new EditorScopeHeaderView(context_, scope);
    f->addWidget(header_);

    // The global defaults have nothing to follow, so the follow and own buttons are made for an
    // application only.
    if (!scope.isGlobal()) {
        sourceSection_ = f->addSection();
        auto* segments = new QWidget;
        auto* line = new QHBoxLayout(segments);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);
        follow_ = new QPushButton(localized("editor.followGlobal"));
        own_ = new QPushButton(localized("editor.ownSetting"));
        // A QButtonGroup is exclusive by default, so Qt moves the check mark on the click itself,
        // before the model has changed.
        auto* group = new QButtonGroup(segments);
        for (QPushButton* b : {follow_, own_}) {
            b->setCheckable(true);
            group->addButton(b);
            line->addWidget(b, 1);
        }
        segments->setAccessibleName(localized("network.source"));
        sourceSection_->addRow(segments);
        // Clicking the source already in force starts no edit, which matters for the other button
        // too; the refresh only sets the check marks from the model again.
        connect(follow_, &QPushButton::clicked, this, [this] {
            if (!model_->isFollowingGlobal()) start(model_, model_->restoreFollowGlobal());
            else scheduleRefresh();
        });
        connect(own_, &QPushButton::clicked, this, [this] {
            if (model_->isFollowingGlobal()) start(model_, model_->switchToOwn());
            else scheduleRefresh();
        });
    }

    // Built for both scopes and shown or hidden by refresh(), since a lock can come and go while
    // the editor is open.
    isolationSection_ = f->addSection();
    {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel;
        icon->setPixmap(QtSymbolIcons::icon("lock.fill").pixmap(16, 16));
        line->addWidget(icon);
        line->addWidget(new QLabel(localized("network.forcedIsolation")), 1);
        line->addWidget(new SourceBadgeWidget(InheritanceBadge::forced));
        isolationSection_->addRow(row);
        isolationSection_->setFooter(localized("network.forcedIsolation.footer"));
    }

    modeSection_ = f->addSection();
    modeSection_->setHeader(localized("network.mode"));
    for (NetworkMode mode : networkModeAllCases) {
        auto* row = new ChoiceRowWidget;
        row->setTexts(localized(title(mode)), localized(hint(mode)));
        // The row is not checked here. The check mark follows from the refresh after the store
        // edit, so it shows the mode in force and not the one asked for.
        row->onActivated = [this, mode] { start(model_, model_->setMode(mode)); };
        modeRows_[mode] = row;
        modeSection_->addRow(row);
    }

    for (NetworkListKind list : networkListKindAllCases) {
        // The list kind's numeric value is the index into an array of two, so the kinds must keep
        // the values 0 and 1; a third kind needs a larger array.
        ListWidgets& w = lists_[static_cast<int>(list)];
        const ListTexts t = texts(list);
        w.section = f->addSection();
        w.section->setHeader(localized(t.header));
        w.add = new QPushButton(QtSymbolIcons::icon("plus"), localized(t.add), this);
        w.add->setFlat(true);
        // No existing rule means that the sheet adds a new one.
        connect(w.add, &QPushButton::clicked, this, [this, list] { openSheet(list, std::nullopt); });
        w.empty = new QLabel(localized(t.empty));
        w.empty->setForegroundRole(QPalette::PlaceholderText);
        w.section->addRow(w.empty);
        w.list = new RuleListWidget;
        // The list reports only a row number. editableRule() turns it into a copy of the rule, or
        // into nothing for a row this editor may not change, and then opening does nothing.
        w.list->onOpen = [this, list](int row) {
            if (auto rule = editableRule(list, row)) openSheet(list, std::move(*rule));
        };
        w.list->onRemove = [this, list](int row) {
            if (auto rule = editableRule(list, row)) start(model_, model_->removeRule(rule->id, list));
        };
        w.list->fillMenu = [this, list](int row, QMenu& menu) {
            const std::optional<NetworkRule> found = editableRule(list, row);
            if (!found) return;
            // The menu's actions capture this copy, so they still name the right rule if the list
            // is redrawn while the menu is open. The enable action sends a fixed target state
            // rather than a toggle: for a rule that was enabled when the menu opened it sends
            // false, even if the rule has been disabled since.
            const NetworkRule rule = *found;
            menu.addAction(localized("action.edit"), this, [this, list, rule] { openSheet(list, rule); });
            menu.addAction(localized(rule.isEnabled ? "action.disable" : "action.enable"), this,
                           [this, list, rule] { start(model_, model_->setRule(rule.id, list, !rule.isEnabled)); });
            menu.addAction(QtSymbolIcons::icon("trash"), localized("action.remove"), this,
                           [this, list, id = rule.id] { start(model_, model_->removeRule(id, list)); });
        };
        w.section->addRow(w.list);
        w.section->addRow(w.add);
        if (!scope.isGlobal()) {
            w.include = new QCheckBox(localized(t.include));
            // Listens to clicked, which Qt does not emit for setChecked(). With toggled, the
            // setChecked() in refresh() would start a store edit of its own.
            connect(w.include, &QCheckBox::clicked, this,
                    [this, list](bool on) { start(model_, model_->setIncludesGlobal(list, on)); });
            w.section->setFooterWidget(w.include);
        }
    }

    resultSection_ = f->addSection();
    {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(new QLabel(localized("editor.effectiveResult")), 1);
        resultBadge_ = new SourceBadgeWidget;
        resultChip_ = new StatusChipWidget;
        line->addWidget(resultBadge_);
        line->addWidget(resultChip_);
        resultSection_->addRow(row);
    }
    if (scope.isGlobal()) {
        impactSection_ = f->addSection();
        impact_ = captionLabel(QString(), nullptr);
        impactSection_->addRow(impact_);
    }

    // 60 * 1000 milliseconds is one minute. The timer is only set up here; refresh() starts and
    // stops it.
    minuteTimer_->setInterval(60 * 1000);
    connect(minuteTimer_, &QTimer::timeout, this, [this] { minutePassed(); });
    modelChanged_ = model_->changed.connect([this] { scheduleRefresh(); });
    // Must stay last: refresh() uses section, badge and chip pointers that have no initial value
    // and are set only by the code above.
    refreshNow();
}

RuleListWidget* NetworkPolicyEditorView::ruleList(NetworkListKind list) const { return lists_[static_cast<int>(list)].list; }
QPushButton* NetworkPolicyEditorView::addButton(NetworkListKind list) const { return lists_[static_cast<int>(list)].add; }
// Null for the global defaults, which have no include switches.
QCheckBox* NetworkPolicyEditorView::includeSwitch(NetworkListKind list) const {
    return lists_[static_cast<int>(list)].include;
}
FormSectionWidget* NetworkPolicyEditorView::listSection(NetworkListKind list) const {
    return lists_[static_cast<int>(list)].section;
}
// Asks whether the section would be visible within this editor, so the answer holds even before
// the editor itself is on screen.
bool NetworkPolicyEditorView::isForcedIsolationShown() const { return isolationSection_->isVisibleTo(this); }
QString NetworkPolicyEditorView::resultFooter() const { return resultSection_->footerText(); }
QString NetworkPolicyEditorView::resultChipText() const { return resultChip_->text(); }
InheritanceBadge NetworkPolicyEditorView::resultBadge() const { return resultBadge_->badge(); }
QString NetworkPolicyEditorView::impactText() const { return impact_ ? impact_->text() : QString(); }
bool NetworkPolicyEditorView::isMinuteTimerActive() const { return minuteTimer_->isActive(); }

// Only the lists depend on the time, so the rest is left alone. A list whose texts are the same as
// a minute ago is not rebuilt.
void NetworkPolicyEditorView::minutePassed() {
    for (NetworkListKind list : networkListKindAllCases) refreshList(list, lists_[static_cast<int>(list)]);
}

void NetworkPolicyEditorView::refresh() {
    const NetworkPolicyEditorViewModel& m = *model_;
    form()->setError(m.errorKey());
    header_->refresh();
    const bool following = m.isFollowingGlobal();
    if (sourceSection_) {
        follow_->setChecked(following);
        own_->setChecked(!following);
        sourceSection_->setFooter(localized(following ? "network.followGlobal.footer" : "network.ownSetting.footer"));
    }
    isolationSection_->setVisible(m.isForcedIsolated());
    // This is the effective mode, so an application that follows the global defaults still sees
    // which mode applies to it, while its rows are disabled against changes.
    const NetworkMode mode = m.mode().value;
    for (auto& [rowMode, row] : modeRows_) {
        row->setChecked(rowMode == mode);
        row->setEnabled(!following);
    }
    const bool showsLists = m.showsLists();
    for (NetworkListKind list : networkListKindAllCases) {
        ListWidgets& w = lists_[static_cast<int>(list)];
        w.section->setVisible(showsLists);
        // A hidden list is not brought up to date; it catches up in the refresh that shows it
        // again.
        if (showsLists) refreshList(list, w);
        if (w.include) {
            w.include->setVisible(m.showsIncludeSwitches());
            w.include->setChecked(m.includesGlobal(list));
        }
    }
    resultBadge_->setBadge(m.resultBadge());
    resultChip_->setChip(m.resultChipText(), m.resultChipStatus());
    resultSection_->setFooter(localized(m.resultFooterKey()));
    // The label exists only for the global defaults, where the model gives a summary. The casts
    // match the 64-bit %lld placeholders in the key.
    if (impact_) {
        const GlobalImpactSummary summary = m.impactSummary().value_or(GlobalImpactSummary{});
        impact_->setText(localized(LocalizedText("network.globalImpact %lld %lld",
                                                 {static_cast<std::int64_t>(summary.followerCount),
                                                  static_cast<std::int64_t>(summary.includingCount)})));
    }
    // The time left moves without any change of the catalog: redraw it each minute while shown.
    const bool timed = m.hasTimedRules();
    // QTimer::start() on a running timer begins the interval anew, so without the isActive() test
    // refreshes coming more often than once a minute would keep putting off the tick.
    if (timed && !minuteTimer_->isActive()) minuteTimer_->start();
    if (!timed && minuteTimer_->isActive()) minuteTimer_->stop();
}

// Turns the model's rows into display values for the current time, compares them with those last
// drawn and rebuilds the list only on a difference.
void NetworkPolicyEditorView::refreshList(NetworkListKind list, ListWidgets& w) {
    const std::vector<NetworkRuleRow> rows = model_->rows(list);
    // Without a clock in the context the start of 1970 serves as the current time.
    const Date now = context_.now ? context_.now() : Date::fromSecondsSince1970(0);
    std::vector<NetworkRuleRowDisplay> shown;
    shown.reserve(rows.size());
    for (const NetworkRuleRow& row : rows) shown.push_back(model_->display(row, now));
    // Set before the early return because it can change while the rows do not: with empty global
    // lists, an application that switches to its own setting has no rows before or after, yet its
    // add button must appear.
    w.add->setVisible(model_->canAddRules());
    // The built flag lets the first call through: a list without rows would otherwise equal the
    // initial empty value and never be set up.
    if (w.built && shown == w.shown) return;
    w.built = true;
    // Stored together with source, so that one index means the same row in both; editableRule()
    // relies on this.
    w.shown = shown;
    w.source = rows;
    w.empty->setVisible(rows.empty());
    std::vector<RuleListWidget::Content> contents;
    contents.reserve(rows.size());
    for (const NetworkRuleRowDisplay& display : shown) {
        RuleListWidget::Content content;
        content.title = localized(display.summary);
        for (const LocalizedText& d : display.details) content.details.push_back({localized(d), std::nullopt});
        content.badge = display.badge;
        content.struckThrough = !display.isEnabled;
        content.dimmed = !display.isEnabled;
        // Rows that come from another source get no remove label and no edit hint.
        if (display.isEditable) {
            content.removeLabel = localized("action.removeRule");
            content.hint = localized("action.edit");
        }
        contents.push_back(std::move(content));
    }
    w.list->setRows(std::move(contents));
}

// Looks the row up in what was last drawn rather than in the model, which may already have changed
// while a refresh is pending. An index out of range or a row that is not editable gives nothing.
std::optional<NetworkRule> NetworkPolicyEditorView::editableRule(NetworkListKind list, int index) const {
    const ListWidgets& w = lists_[static_cast<int>(list)];
    if (index < 0 || static_cast<std::size_t>(index) >= w.source.size() || static_cast<std::size_t>(index) >= w.shown.size())
        return std::nullopt;
    if (!w.shown[static_cast<std::size_t>(index)].isEditable) return std::nullopt;
    return w.source[static_cast<std::size_t>(index)].rule;
}

// Opens one sheet at a time; a second request is ignored while the first is there. For the global
// defaults the sheet gets no application name.
void NetworkPolicyEditorView::openSheet(NetworkListKind list, std::optional<NetworkRule> existing) {
    if (sheet_) return;
    std::optional<std::string> appName;
    if (model_->scope().app()) appName = model_->scope().app()->bundleIdentifier();
    // Taken before the rule is moved into the sheet's model; the callback needs it later to choose
    // between updating and adding.
    const bool editing = existing.has_value();
    auto sheetModel = std::make_shared<NetworkRuleSheetModel>(list, std::move(existing), context_.assistant, appName);
    auto* sheet = new NetworkRuleSheetView(sheetModel, *context_.main, [this, list, editing](NetworkRule rule) {
        if (editing) start(model_, model_->updateRule(std::move(rule), list));
        else start(model_, model_->addRule(std::move(rule), list));
    }, this);
    // Closing deletes the sheet, which sets the QPointer sheet_ to null, and that is what lets the
    // next sheet open.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    sheet->open();
}

}  // namespace harrowmet
