/*
 * Lays out the diagnostics form and keeps its labels in step with a DiagnosticsModel that it owns.
 * The constructor builds the sections with empty value labels, registers most of them in values_
 * by their key, connects the model's `changed` callback and fills everything in once. From then on
 * a change in the model goes through scheduleRefresh(), which gathers a burst of changes into one
 * refreshNow(). Showing the page or pressing the probe button starts a probe, and its progress
 * comes back the same way.
 */
#include "Features/Overview/DiagnosticsView.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "UI/DesignSystem/AIAssistantAccess.h"
#include "UI/DesignSystem/AIExplainButtonWidget.h"
#include "Features/Activity/MiddleElidedLabelWidget.h"
#include "Features/Overview/OverviewKeys.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {
namespace {

// Puts the label on the left and the value on the right. The row becomes the parent of `value`, so
// the caller only has to place the returned row.
QWidget* labelledLine(const QString& label, QWidget* value) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 3, 0, 3);
    auto* title = new QLabel(label, row);
    line->addWidget(title);
    line->addStretch(1);
    value->setParent(row);
    line->addWidget(value, 0, Qt::AlignRight);
    return row;
}

}  // namespace

DiagnosticsView::DiagnosticsView(DiagnosticsServices services, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<DiagnosticsModel>(std::move(services))), form_(new EditorFormWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form_);
    form_->setTitle(localized(OverviewKeys::diagnosticsTitle), QString());
    // The assistant is optional; without one the toolbar stays empty. The note is composed when
    // the lambda runs, so it describes the state at that time and not at construction.
    if (AIAssistantAccess* ai = model_->assistant()) {
        form_->setToolbarWidget(new AIExplainButton(
            *ai, [this, ai] { return ai->situationContext(model_->note()); }, "ai.situation.title", "ai.situation.title"));
    }

    FormSectionWidget* enforcement = form_->addSection();
    enforcement->setHeader(localized(OverviewKeys::diagnosticsEnforcement));
    // Always part of the form; refreshNow() shows it only while the services belong to another
    // user.
    otherUser_ = new QLabel(localized(OverviewKeys::otherUser));
    otherUser_->setWordWrap(true);
    setLabelColor(otherUser_, Palette::orange);
    enforcement->addRow(otherUser_);
    // Each key serves twice: as the row's translated label and as the name under which
    // refreshNow() finds its value. A key added here also needs a line there, or its row stays
    // blank.
    for (std::string_view key : {OverviewKeys::network, OverviewKeys::endpoint, OverviewKeys::diagnosticsFilterXPC,
                                 OverviewKeys::diagnosticsEndpointXPC, OverviewKeys::diagnosticsEndpointClient,
                                 OverviewKeys::diagnosticsAppSnapshot})
        addRow(enforcement, key);
    auto* probeRow = new QWidget;
    {
        auto* line = new QHBoxLayout(probeRow);
        line->setContentsMargins(0, 3, 0, 3);
        probe_ = new QPushButton(localized(OverviewKeys::diagnosticsProbe), probeRow);
        line->addWidget(probe_);
        busy_ = new QProgressBar(probeRow);
        // An empty range makes the bar a moving busy indicator, since a probe reports no
        // percentage.
        busy_->setRange(0, 0);
        busy_->setMaximumWidth(80);
        busy_->setTextVisible(false);
        line->addWidget(busy_);
        line->addStretch(1);
        connect(probe_, &QPushButton::clicked, this, [this] { model_->startProbe(); });
    }
    enforcement->addRow(probeRow);

    FormSectionWidget* storage = form_->addSection();
    storage->setHeader(localized(OverviewKeys::diagnosticsStorage));
    // The path is set once and not refreshed, because the model does not change it. It is not in
    // values_, so value() treats it separately.
    databasePath_ = new MiddleElidedLabelWidget;
    databasePath_->setFullText(QString::fromStdString(model_->databasePath()));
    databasePath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    databasePath_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setLabelColor(databasePath_, Palette::secondary);
    {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 3, 0, 3);
        line->addWidget(new QLabel(localized(OverviewKeys::diagnosticsDatabasePath), row));
        databasePath_->setParent(row);
        // The stretch gives the path all the width its title leaves over, so it is shortened no
        // more than needed.
        line->addWidget(databasePath_, 1);
        storage->addRow(row);
    }
    for (std::string_view key :
         {OverviewKeys::diagnosticsActivityRows, OverviewKeys::diagnosticsApps, OverviewKeys::diagnosticsOwnSettings})
        addRow(storage, key);

    FormSectionWidget* logs = form_->addSection();
    logs->setHeader(localized(OverviewKeys::diagnosticsLogs));
    logs->setFooter(localized(OverviewKeys::diagnosticsLogsFooter));
    command_ = new QLabel(QString::fromUtf8(DiagnosticsModel::logCommand));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Scaled from the label's current font, which therefore has to be read before the fixed-width
    // one replaces it: 10 points gives 9.
    mono.setPointSizeF(command_->font().pointSizeF() * 0.9);
    command_->setFont(mono);
    command_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    command_->setWordWrap(true);
    logs->addRow(command_);
    auto* copyRow = new QWidget;
    {
        auto* line = new QHBoxLayout(copyRow);
        line->setContentsMargins(0, 3, 0, 3);
        // Created without a text; refreshNow() sets it to "copy" or "copied" from the model's
        // flag.
        copy_ = new QPushButton(copyRow);
        line->addWidget(copy_);
        line->addStretch(1);
        connect(copy_, &QPushButton::clicked, this, [this] {
            QClipboard* clipboard = QApplication::clipboard();
            clipboard->clear();
            // The report is built on each click, so it carries the values of that moment.
            clipboard->setText(QString::fromStdString(model_->report()));
            model_->markCopied();
        });
    }
    logs->addRow(copyRow);

    // Connected after all widgets exist, because refreshNow() writes to nearly all of them. The
    // direct call then fills the labels before the page is first shown.
    model_->changed = [this] { scheduleRefresh(); };
    refreshNow();
}

// Runs before model_ is destroyed, so a change announced while the model shuts down no longer
// reaches this half-destroyed view.
DiagnosticsView::~DiagnosticsView() { model_->changed = nullptr; }

QLabel* DiagnosticsView::addRow(QWidget* section, std::string_view key) {
    auto* value = new QLabel;
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setWordWrap(true);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setLabelColor(value, Palette::secondary);
    // The cast is unchecked: `section` has to be a FormSectionWidget, as it is for both callers in
    // the constructor.
    static_cast<FormSectionWidget*>(section)->addRow(labelledLine(localized(key), value));
    values_.emplace_back(std::string(key), value);
    return value;
}

// Returns the text as displayed, so a change that still waits for its refresh is not visible here.
// An unknown key gives an empty string.
QString DiagnosticsView::value(std::string_view key) const {
    for (const auto& [k, label] : values_)
        if (k == key) return label->text();
    if (key == OverviewKeys::diagnosticsDatabasePath) return databasePath_->fullText();
    return QString();
}

// A probe can announce several changes in a row. The first one starts a zero-length timer and the
// rest return early, so three changes in one pass of the event loop cause one refresh. With `this`
// as the timer's context, a refresh still pending is dropped when the view is destroyed.
void DiagnosticsView::scheduleRefresh() {
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refreshNow(); });
}

void DiagnosticsView::refreshNow() {
    // Cleared first, so that a change announced during the refresh can schedule another one.
    isRefreshScheduled_ = false;
    const DiagnosticsModel& m = *model_;
    // A key without a row is ignored without notice.
    const auto set = [this](std::string_view key, const std::string& text) {
        for (auto& [k, label] : values_)
            if (k == key) label->setText(QString::fromStdString(text));
    };
    otherUser_->setVisible(m.belongsToAnotherUser());
    set(OverviewKeys::network, m.networkText());
    set(OverviewKeys::endpoint, m.endpointText());
    set(OverviewKeys::diagnosticsFilterXPC, m.filterVersionText());
    set(OverviewKeys::diagnosticsEndpointXPC, m.endpointVersionText());
    set(OverviewKeys::diagnosticsEndpointClient, m.clientText());
    set(OverviewKeys::diagnosticsAppSnapshot, m.appSnapshotText());
    set(OverviewKeys::diagnosticsActivityRows, std::to_string(m.activityCount()));
    set(OverviewKeys::diagnosticsApps, std::to_string(m.appCount()));
    set(OverviewKeys::diagnosticsOwnSettings, std::to_string(m.ownSettingsCount()));
    // The button is disabled and the bar visible for exactly as long as the model reports a
    // running probe.
    probe_->setEnabled(!m.isProbing());
    busy_->setVisible(m.isProbing());
    copy_->setText(localized(m.copied() ? OverviewKeys::diagnosticsCopied : OverviewKeys::diagnosticsCopy));
}

void DiagnosticsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // If the page is shown again while a probe is still running, startProbe() returns without
    // starting a second one.
    model_->startProbe();
}

}  // namespace harrowmet
