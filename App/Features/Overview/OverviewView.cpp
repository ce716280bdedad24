/*
 * Builds the overview page's widgets once, in the constructor, and afterwards only rewrites, shows
 * or hides them from the model's content. A change in the model goes through scheduleRefresh,
 * which queues one refreshNow; that takes one content snapshot and hands the two protection rows
 * to fill. Input flows the other way: buttons call the model's press with an action, and summary
 * rows call its open with a target. The number of labels and rows is fixed when the page is built,
 * so content is matched to widgets by index and the surplus widgets are hidden.
 */
#include "Features/Overview/OverviewView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Features/Applications/Triage/NewAppTriageView.h"
#include "Features/Overview/OverviewKeys.h"
#include "UI/DesignSystem/AIAssistantAccess.h"
#include "UI/DesignSystem/AIExplainButtonWidget.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {
namespace {

// fill walks the labels made from this count, so it is also the upper limit of detail lines a
// protection row can draw.
constexpr std::size_t maxDetailLines = 3;
// Sizes both the symbol table and the rows. Raising it without adding a symbol still compiles, but
// leaves a null pointer that iconLabel would turn into a std::string.
constexpr std::size_t summaryRowCount = 7;

QLabel* iconLabel(const std::string& symbol, QWidget* parent) {
    auto* icon = new QLabel(parent);
    icon->setPixmap(QtSymbolIcons::icon(symbol).pixmap(18, 18));
    icon->setFixedSize(20, 20);
    return icon;
}

QLabel* lineLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Starts from the parent's font, not the label's own, because the same label is styled again on
// each refresh. Scaling its own font would compound: a 10 point caption would become 8.5, then
// about 7.2. It also brings a former caption back to full size when its slot gets another style.
void styleLine(QLabel* label, OverviewLineStyle style) {
    QFont font = label->parentWidget() ? label->parentWidget()->font() : label->font();
    if (style == OverviewLineStyle::caption) font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    switch (style) {
        case OverviewLineStyle::failure: setLabelColor(label, Palette::red); break;
        case OverviewLineStyle::warning: setLabelColor(label, Palette::orange); break;
        case OverviewLineStyle::secondary:
        case OverviewLineStyle::caption: setLabelColor(label, Palette::secondary); break;
    }
}

// Without content the button is only hidden and keeps its old text and action. With content, the
// action is stored on the button as a number, so the single click connection made in makeRow
// serves whatever action the state currently calls for.
void setButton(QPushButton* button, const std::optional<OverviewButton>& content) {
    button->setVisible(content.has_value());
    if (!content) return;
    const QString text = localized(content->title);
    if (button->text() != text) button->setText(text);
    button->setEnabled(content->isEnabled);
    button->setProperty("overviewAction", static_cast<int>(content->action));
}

}  // namespace

// Creates the widgets of all the sections, including those the current state hides, because
// refreshNow uses them without null checks. That is why the first refresh comes last.
OverviewView::OverviewView(OverviewServices services, QWidget* parent)
    : QWidget(parent), services_(services), model_(std::make_unique<OverviewModel>(services)), form_(new EditorFormWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form_);
    form_->setTitle(localized("sidebar.overview"), QString());

    // The status section.
    FormSectionWidget* status = form_->addSection();
    status->setHeader(localized(OverviewKeys::status), std::string(OverviewKeys::limitsInfo));
    status->setFooter(localized(OverviewKeys::enforcementFooter));
    network_ = makeRow(status, LocalizedText(std::string(OverviewKeys::network)), "network.badge.shield.half.filled");
    endpoint_ = makeRow(status, LocalizedText(std::string(OverviewKeys::endpoint)), "folder.badge.gearshape");

    policyVersionRow_ = new QWidget;
    {
        auto* line = new QHBoxLayout(policyVersionRow_);
        line->setContentsMargins(0, 4, 0, 4);
        line->addWidget(iconLabel("doc.badge.gearshape", policyVersionRow_));
        line->addWidget(new QLabel(localized(OverviewKeys::policyVersion), policyVersionRow_));
        line->addStretch(1);
        policyVersionValue_ = new QLabel(policyVersionRow_);
        setLabelColor(policyVersionValue_, Palette::secondary);
        line->addWidget(policyVersionValue_);
    }
    status->addRow(policyVersionRow_);

    proxyBlock_ = new QWidget;
    {
        auto* column = new QVBoxLayout(proxyBlock_);
        column->setContentsMargins(0, 4, 0, 4);
        auto* line = new QHBoxLayout;
        proxyIcon_ = new QLabel(proxyBlock_);
        proxyIcon_->setFixedSize(20, 20);
        line->addWidget(proxyIcon_);
        proxyTitle_ = lineLabel(proxyBlock_);
        line->addWidget(proxyTitle_, 1);
        column->addLayout(line);
        // Two slots for the situation lines; refreshNow loops over these labels, not over the
        // content's lines.
        for (int i = 0; i < 2; ++i) {
            auto* label = lineLabel(proxyBlock_);
            column->addWidget(label);
            proxyLines_.push_back(label);
        }
        // Without an assistant proxyExplain_ stays null. The callback reads proxyNote_ when it is
        // called, so a changed note needs no new button.
        if (AIAssistantAccess* ai = services_.assistant) {
            auto* buttons = new QHBoxLayout;
            proxyExplain_ = new AIExplainButton(
                *ai, [this, ai] { return ai->situationContext(proxyNote_); }, "ai.situation.title", "ai.situation.title", false,
                proxyBlock_);
            buttons->addWidget(proxyExplain_);
            buttons->addStretch(1);
            column->addLayout(buttons);
        }
    }
    status->addRow(proxyBlock_);

    askWarning_ = new QWidget;
    {
        auto* column = new QVBoxLayout(askWarning_);
        column->setContentsMargins(0, 4, 0, 4);
        auto* line = new QHBoxLayout;
        line->addWidget(iconLabel("exclamationmark.triangle", askWarning_));
        auto* title = lineLabel(askWarning_);
        // The texts of this block never depend on the state, so refreshNow only switches its
        // visibility.
        title->setText(localized(OverviewKeys::askCoverageTitle));
        setLabelColor(title, Palette::orange);
        line->addWidget(title, 1);
        column->addLayout(line);
        auto* detail = lineLabel(askWarning_);
        detail->setText(localized(OverviewKeys::askCoverageDetail));
        setLabelColor(detail, Palette::secondary);
        column->addWidget(detail);
        auto* buttons = new QHBoxLayout;
        askSettings_ = new QPushButton(localized(OverviewKeys::askCoverageOpenSettings), askWarning_);
        buttons->addWidget(askSettings_);
        buttons->addStretch(1);
        column->addLayout(buttons);
        connect(askSettings_, &QPushButton::clicked, this, [this] { model_->press(OverviewAction::openSettings); });
    }
    status->addRow(askWarning_);

    // The summary section.
    FormSectionWidget* summary = form_->addSection();
    summary->setHeader(localized(OverviewKeys::summary));
    pendingRow_ = new QWidget;
    {
        auto* line = new QHBoxLayout(pendingRow_);
        line->setContentsMargins(0, 4, 0, 4);
        line->addWidget(iconLabel("questionmark.app", pendingRow_));
        pendingTitle_ = new QLabel(pendingRow_);
        line->addWidget(pendingTitle_);
        line->addStretch(1);
        review_ = new QPushButton(localized(OverviewKeys::triageReview), pendingRow_);
        review_->setFlat(true);
        line->addWidget(review_);
        auto* chip = new StatusChipWidget(pendingRow_);
        chip->setChip(LocalizedText(std::string(OverviewKeys::pendingAppsChip)), SemanticStatus::ask);
        line->addWidget(chip);
        connect(review_, &QPushButton::clicked, this, [this] { model_->press(OverviewAction::reviewPendingApps); });
    }
    summary->addRow(pendingRow_);
    // The order must match the model's summary rows, since refreshNow pairs them by index and
    // never touches the icons again.
    static constexpr const char* symbols[summaryRowCount] = {"square.grid.2x2", "slider.horizontal.3", "globe", "folder",
                                                             "arrow.triangle.branch", "lock", "checkmark.shield"};
    for (std::size_t i = 0; i < summaryRowCount; ++i) {
        auto* row = new ChoiceRowWidget;
        // Index 0 puts the icon ahead of what the row has already laid out. A row with another
        // kind of layout simply goes without an icon.
        if (auto* rowLayout = qobject_cast<QHBoxLayout*>(row->layout())) rowLayout->insertWidget(0, iconLabel(symbols[i], row));
        auto* count = new QLabel(row);
        setLabelColor(count, Palette::secondary);
        auto* chip = new StatusChipWidget(row);
        row->addTrailing(count);
        row->addTrailing(chip);
        summary->addRow(row);
        summaryRows_.push_back(row);
        summaryCounts_.push_back(count);
        summaryChips_.push_back(chip);
    }

    model_->changed = [this] { scheduleRefresh(); };
    // An empty function lets the model navigate before anyone listens; the page's owner can set
    // its own through model().
    model_->navigate = [](FeatureDestination) {};
    // The view's presentTriage is looked up at the time of the call, so a handler set after
    // construction is still used; until then the page opens its own sheet.
    model_->presentTriage = [this](std::vector<AppRecord> records) {
        if (presentTriage) presentTriage(std::move(records));
        else openTriage(std::move(records));
    };
    // Fills the page directly, so it is complete before it is first shown and the row buttons have
    // their actions before anyone can press them.
    refreshNow();
}

// The hook captures this view. The body runs before the members are destroyed, so a change
// reported during the model's teardown can't reach a half-destroyed page.
OverviewView::~OverviewView() { model_->changed = nullptr; }

// Builds the frame of a protection row without its state; fill supplies that. The parts are
// returned by value, so nothing connected here may keep a pointer to the local parts.
OverviewView::RowParts OverviewView::makeRow(FormSectionWidget* section, const LocalizedText& title,
                                             const std::string& symbol) {
    RowParts parts;
    auto* container = new QWidget;
    auto* column = new QVBoxLayout(container);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(4);
    parts.line = new QWidget(container);
    auto* line = new QHBoxLayout(parts.line);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(iconLabel(symbol, parts.line));
    auto* label = new QLabel(localized(title), parts.line);
    line->addWidget(label);
    line->addStretch(1);
    parts.chip = new StatusChipWidget(parts.line);
    line->addWidget(parts.chip);
    parts.toggle = new QPushButton(parts.line);
    line->addWidget(parts.toggle);
    parts.lineLayout = line;
    column->addWidget(parts.line);
    for (std::size_t i = 0; i < maxDetailLines; ++i) {
        auto* detail = lineLabel(container);
        column->addWidget(detail);
        parts.details.push_back(detail);
    }
    auto* buttons = new QHBoxLayout;
    parts.install = new QPushButton(container);
    buttons->addWidget(parts.install);
    buttons->addStretch(1);
    column->addLayout(buttons);
    for (QPushButton* button : {parts.toggle, parts.install}) {
        // Captures the button itself, which outlives the local parts, and reads the action at the
        // click. An unset property would read as 0, which is installNetwork, so a button must go
        // through setButton before it is shown.
        connect(button, &QPushButton::clicked, this, [this, button] {
            model_->press(static_cast<OverviewAction>(button->property("overviewAction").toInt()));
        });
    }
    section->addRow(container);
    return parts;
}

void OverviewView::fill(RowParts& parts, const ProtectionRowContent& row) {
    parts.chip->setChip(row.chip.text, row.chip.status);
    // The explain button's question follows the row's state: a new question makes a new button.
    parts.note = row.note;
    // The callback points at parts.note, so a new note under the same question reaches the
    // existing button. This requires parts to be a member that stays in place, as network_ and
    // endpoint_ do, not a temporary copy.
    if (AIAssistantAccess* ai = services_.assistant; ai && !row.questionKey.empty() && row.questionKey != parts.questionKey) {
        // Null on the first pass, where delete does nothing. Later, deleting the widget also takes
        // it out of the line's layout, so the new button lands at the same end position.
        delete parts.explain;
        parts.questionKey = row.questionKey;
        parts.explain = new AIExplainButton(
            *ai, [ai, note = &parts.note] { return ai->situationContext(*note); }, row.questionKey, row.questionKey, true, parts.line);
        parts.lineLayout->addWidget(parts.explain);
    }
    setButton(parts.toggle, row.toggle);
    // With one detail line, label 0 is filled and labels 1 and 2 are hidden.
    for (std::size_t i = 0; i < parts.details.size(); ++i) {
        QLabel* label = parts.details[i];
        const bool shown = i < row.details.size();
        label->setVisible(shown);
        if (!shown) continue;
        label->setText(localized(row.details[i].text));
        styleLine(label, row.details[i].style);
    }
    setButton(parts.install, row.install);
}

// Merges bursts: three changes in a row set the flag once and cause one redraw when the event loop
// runs. Passing this as the timer's context drops the pending call if the page is destroyed first.
void OverviewView::scheduleRefresh() {
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refreshNow(); });
}

void OverviewView::refreshNow() {
    // Cleared before the content is read, so a change reported during the redraw queues another
    // one instead of being lost. After a direct call, a timer already pending just redraws once
    // more.
    isRefreshScheduled_ = false;
    const OverviewContent c = model_->content();
    fill(network_, c.network);
    fill(endpoint_, c.endpoint);

    policyVersionRow_->setVisible(c.policyVersion.has_value());
    if (c.policyVersion) policyVersionValue_->setText(QString::fromStdString(*c.policyVersion));

    proxyBlock_->setVisible(c.proxy.has_value());
    if (c.proxy) {
        proxyIcon_->setPixmap(QtSymbolIcons::icon(c.proxy->isCovered ? "checkmark.shield" : "arrow.triangle.swap").pixmap(18, 18));
        proxyNote_ = c.proxy->note;
        proxyTitle_->setText(localized(c.proxy->title));
        setLabelColor(proxyTitle_, c.proxy->isCovered ? Palette::secondary : Palette::orange);
        for (std::size_t i = 0; i < proxyLines_.size(); ++i) {
            const bool shown = i < c.proxy->lines.size();
            proxyLines_[i]->setVisible(shown);
            if (!shown) continue;
            proxyLines_[i]->setText(localized(c.proxy->lines[i].text));
            styleLine(proxyLines_[i], c.proxy->lines[i].style);
        }
    }
    askWarning_->setVisible(c.askWarning);

    pendingRow_->setVisible(c.pendingCount.has_value());
    if (c.pendingCount) pendingTitle_->setText(localized(LocalizedText(std::string(OverviewKeys::pendingApps), {*c.pendingCount})));

    for (std::size_t i = 0; i < summaryRows_.size(); ++i) {
        const bool shown = i < c.summary.size();
        summaryRows_[i]->setVisible(shown);
        if (!shown) continue;
        const OverviewSummaryRow& row = c.summary[i];
        summaryRows_[i]->setTexts(localized(row.title), QString());
        summaryCounts_[i]->setVisible(row.count.has_value());
        if (row.count) summaryCounts_[i]->setText(QString::number(*row.count));
        summaryChips_[i]->setVisible(row.chip.has_value());
        if (row.chip) summaryChips_[i]->setChip(row.chip->text, row.chip->status);
        // Copied because the row refers into the local content, which is gone by the time of a
        // click. The handler is replaced on each refresh, so it opens the current target.
        const OverviewTarget target = row.target;
        summaryRows_[i]->onActivated = [this, target] { model_->open(target); };
    }
}

// The count wins over the chip when both are shown. isVisibleTo asks about visibility relative to
// the row, so the answer is right even before the page is on screen, when isVisible would be
// false. An index past the last row throws std::out_of_range.
QString OverviewView::summaryValue(std::size_t row) const {
    if (summaryCounts_.at(row)->isVisibleTo(summaryRows_.at(row))) return summaryCounts_.at(row)->text();
    return summaryChips_.at(row)->text();
}

// Qt sends this each time the page is shown, so the model's appeared can run more than once.
void OverviewView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->appeared();
}

// The sheet belongs to this page as its child, but deletes itself when closed, so no pointer to it
// is kept.
void OverviewView::openTriage(std::vector<AppRecord> records) {
    auto* sheet = new NewAppTriageView(
        std::make_unique<NewAppTriageViewModel>(std::move(records), services_.store, services_.discovery, nullptr),
        services_.registry, services_.mainExecutor, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

}  // namespace harrowmet
