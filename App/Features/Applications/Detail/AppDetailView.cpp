/*
 * Lays out the page of one application and keeps it in step with its page model. The constructor
 * builds the widgets once and leaves the values that change to refresh(), which takes one snapshot
 * from the model and writes it into them. Clicks go to the model, and its change signal comes back
 * through scheduleRefresh(), which folds a burst of signals into one refresh. The two
 * blocked-activity sections filter and draw their own rows and skip redrawing when the rows are
 * unchanged. The child-process page is a second page of the same stack, built on first use.
 */
#include "Features/Applications/Detail/AppDetailView.h"

#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Features/Applications/ChildProcess/ChildProcessPolicyView.h"
#include "Features/Applications/List/QtApplicationRowDelegate.h"
#include "UI/DesignSystem/InfoPopoverButtonWidget.h"
#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/SourceBadgeWidget.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Navigation/FeatureDestination.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {
namespace {

QLabel* noteLabel(const QString& text, QWidget* parent, double scale = 0.85) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

// Sets the WindowText colour only. A label from noteLabel() draws with PlaceholderText and shows
// no tint until its foreground role is switched to WindowText, as refresh() does for origin_.
void tint(QLabel* label, StatusColor color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, qColor(color, palette));
    label->setPalette(palette);
}

// Empties the layout but keeps it usable. takeAt() gives up ownership of the item, so the item is
// deleted here, while its widget belongs to a parent widget and is deleted later from the event
// loop. Widgets inside a directly nested layout would stay behind, so rows are added as single
// widgets.
void clearLayout(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
}

// Gives a date and time in the default locale, not a phrase such as "an hour ago". The age only
// picks the format: 86399 seconds gives ShortFormat, 86400, a full day, gives NarrowFormat. A date
// in the future has a negative age and gets ShortFormat.
QString relative(Date date) {
    const qint64 seconds = static_cast<qint64>(Date::now().secondsSince1970 - date.secondsSince1970);
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(static_cast<qint64>(date.secondsSince1970)),
                              seconds < 86400 ? QLocale::ShortFormat : QLocale::NarrowFormat);
}

}  // namespace

// ---- one section of blocked activity -------------------------------------------------------------------

BlockedActivitySectionWidget::BlockedActivitySectionWidget(std::string title, std::string systemImage, QWidget* parent)
    : QWidget(parent), systemImage_(std::move(systemImage)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* box = new QGroupBox(localized(title), this);
    auto* inner = new QVBoxLayout(box);
    search_ = new QLineEdit(box);
    search_->setPlaceholderText(localized("appDetail.blocked.search.prompt"));
    search_->setClearButtonEnabled(true);
    search_->setAccessibleName(localized("appDetail.blocked.search.prompt"));
    inner->addWidget(search_);
    // Text and visibility come from rebuild(), so this label and more_ start out blank.
    empty_ = noteLabel(QString(), box, 1.0);
    inner->addWidget(empty_);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(2);
    inner->addLayout(rows_);
    more_ = noteLabel(QString(), box);
    inner->addWidget(more_);
    layout->addWidget(box);
    footer_ = noteLabel(localized("appDetail.blocked.footer"), this);
    layout->addWidget(footer_);
    // Typing only filters again; items_ keeps the full list, so clearing the field brings rows
    // back without new data from the model.
    connect(search_, &QLineEdit::textChanged, this, [this] { rebuild(); });
}

void BlockedActivitySectionWidget::setItems(std::vector<BlockedActivitySummary::Item> items, std::string emptyKey, bool hasFooter) {
    // Set ahead of the early return, because hasFooter is not part of the comparison and can
    // change while the items stay equal.
    footer_->setVisible(hasFooter);
    // An empty row layout does not count as up to date: on the first call an empty list equals the
    // initial items_, yet the empty text still has to be set.
    if (items == items_ && emptyKey == emptyKey_ && !rows_->isEmpty()) return;
    items_ = std::move(items);
    emptyKey_ = std::move(emptyKey);
    rebuild();
}

// Full texts from shown_ in row order, not the shortened ones the labels draw.
QStringList BlockedActivitySectionWidget::shownTexts() const {
    QStringList texts;
    for (const auto& item : shown_) texts << QString::fromStdString(item.displayText());
    return texts;
}

void BlockedActivitySectionWidget::rebuild() {
    const bool offersSearch = items_.size() >= BlockedActivitySummary::searchThreshold;
    search_->setVisible(offersSearch);
    // Below ten items the stored query stays but is not applied.
    const std::string query = offersSearch ? search_->text().toStdString() : std::string();
    // The limit applies after filtering, and hidden counts only further matches: 25 matches with a
    // limit of 20 give 20 rows and a hidden count of 5.
    auto [shown, hidden] = BlockedActivitySummary::visible(items_, query);
    empty_->setVisible(items_.empty() || shown.empty());
    // There are two reasons for having no rows: no items at all, which shows the caller's
    // emptyKey_, or a query that matches none of them.
    empty_->setText(localized(items_.empty() ? emptyKey_ : std::string("appDetail.blocked.noMatch")));
    more_->setVisible(hidden >= 1);
    more_->setText(localized(LocalizedText("appDetail.blocked.more %lld", {hidden})));
    // Keeps the row widgets when a keystroke or a refresh leads to the same rows. The labels above
    // are set before this check because hidden can change while shown stays equal, for instance
    // when one more match falls beyond the limit.
    if (shown == shown_ && !rows_->isEmpty()) return;
    shown_ = shown;
    clearLayout(rows_);
    for (const auto& item : shown_) {
        auto* row = new QWidget(this);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 2, 0, 2);
        auto* icon = new QLabel(row);
        icon->setPixmap(QtSymbolIcons::icon(systemImage_).pixmap(14, 14));
        icon->setFixedWidth(20);
        line->addWidget(icon);
        const QString text = QString::fromStdString(item.displayText());
        auto* target = new QLabel(row);
        // The cut is made in the middle at 360 pixels, so the start and the port or file name at
        // the end stay readable; the tooltip and the accessible name carry the full text.
        target->setText(target->fontMetrics().elidedText(text, Qt::ElideMiddle, 360));
        target->setToolTip(text);
        line->addWidget(target);
        if (item.isInbound) {
            auto* chip = new StatusChipWidget(row);
            chip->setChip(LocalizedText("activity.inbound"), SemanticStatus::ask);
            line->addWidget(chip);
        }
        line->addStretch(1);
        // A single occurrence goes without a counter; the first one drawn is ×2.
        if (item.count >= 2) line->addWidget(noteLabel(QStringLiteral("×%1").arg(item.count), row));
        line->addWidget(noteLabel(relative(item.lastAt), row));
        row->setAccessibleName(text);
        rows_->addWidget(row);
    }
}

// ---- the page ----------------------------------------------------------------------------------------

AppDetailView::AppDetailView(AppRecord record, const ApplicationsServices& services, AlertPresenter& alerts,
                             bool isHiddenApple, QWidget* parent)
    : QWidget(parent), model_(std::move(record), services, alerts, isHiddenApple), stack_(new QStackedWidget(this)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(stack_);

    auto* page = new QWidget(stack_);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 8, 12, 0);
    auto* back = new QPushButton(QStringLiteral("‹ ") + localized("appDetail.back"), page);
    back->setFlat(true);
    bar->addWidget(back);
    bar->addStretch(1);
    explain_ = new QPushButton(QtSymbolIcons::icon("sparkles"), localized("ai.insight.explainApp"), page);
    explain_->setObjectName(QStringLiteral("ai.explainApp"));
    bar->addWidget(explain_);
    pageLayout->addLayout(bar);
    auto* scroll = new QScrollArea(page);
    // Lets the content follow the width of the viewport, so wrapping labels reflow when the window
    // is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* form = new QVBoxLayout(content);
    form->setContentsMargins(20, 8, 20, 20);
    form->setSpacing(12);
    scroll->setWidget(content);
    pageLayout->addWidget(scroll, 1);
    // Added first and therefore at index 0, the index the child-process page returns to.
    stack_->addWidget(page);

    // Header.
    auto* header = new QWidget(content);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 4, 0, 4);
    headerRow->setSpacing(12);
    icon_ = new QLabel(header);
    headerRow->addWidget(icon_);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    name_ = new QLabel(header);
    QFont big = name_->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setWeight(QFont::DemiBold);
    name_->setFont(big);
    names->addWidget(name_);
    identifier_ = noteLabel(QString(), header);
    names->addWidget(identifier_);
    origin_ = noteLabel(QString(), header);
    names->addWidget(origin_);
    headerRow->addLayout(names, 1);
    chip_ = new StatusChipWidget(header);
    headerRow->addWidget(chip_);
    form->addWidget(header);

    // Trust or platform notice.
    notice_ = new QGroupBox(content);
    auto* noticeLayout = new QVBoxLayout(notice_);
    noticeTitle_ = new QLabel(notice_);
    noticeLayout->addWidget(noticeTitle_);
    noticeDetail_ = noteLabel(QString(), notice_, 0.95);
    noticeLayout->addWidget(noticeDetail_);
    untrust_ = new QPushButton(localized("applications.untrust"), notice_);
    noticeLayout->addWidget(untrust_, 0, Qt::AlignLeft);
    form->addWidget(notice_);

    // Local proxy warning.
    proxy_ = new QGroupBox(content);
    auto* proxyLayout = new QVBoxLayout(proxy_);
    auto* proxyTitle = new QLabel(QStringLiteral("⚠ ") + localized("proxy.undermined.title"), proxy_);
    // Takes effect directly because a plain QLabel draws with WindowText, unlike one from
    // noteLabel().
    tint(proxyTitle, Palette::orange);
    proxyLayout->addWidget(proxyTitle);
    proxyDetail_ = noteLabel(QString(), proxy_, 0.95);
    proxyLayout->addWidget(proxyDetail_);
    form->addWidget(proxy_);

    // Presets.
    auto* presetBox = new QGroupBox(content);
    auto* presetLayout = new QVBoxLayout(presetBox);
    auto* presetHeader = new QHBoxLayout;
    auto* presetTitle = new QLabel(localized("appDetail.protectionMode"), presetBox);
    QFont bold = presetTitle->font();
    bold.setWeight(QFont::DemiBold);
    presetTitle->setFont(bold);
    presetHeader->addWidget(presetTitle);
    presetHeader->addWidget(new InfoPopoverButtonWidget("appDetail.protectionMode.info", presetBox));
    presetHeader->addStretch(1);
    presetLayout->addLayout(presetHeader);
    // One button per preset in this list. refresh() looks the buttons up by preset and
    // dereferences the result, so the presets named by the model's page must be in this list too.
    for (ProtectionPreset preset : EndpointCapability::presets(std::nullopt)) {
        auto* button = new QPushButton(localized(title(preset)) + QStringLiteral("\n") + localized(hint(preset)), presetBox);
        button->setCheckable(true);
        button->setFlat(true);
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 6px 8px; }"
                                             "QPushButton:checked { background: rgba(47,116,208,0.10); border-radius: 6px; }"));
        button->setAccessibleName(localized(title(preset)));
        button->setAccessibleDescription(localized(hint(preset)));
        connect(button, &QPushButton::clicked, this, [this, preset] {
            model_.selectPreset(preset);
            refresh();  // the check marks follow the stored mode, not the click
        });
        presets_[preset] = button;
        presetLayout->addWidget(button);
    }
    presetFooter_ = noteLabel(QString(), presetBox);
    presetLayout->addWidget(presetFooter_);
    form->addWidget(presetBox);

    // Policy sections.
    auto* sectionBox = new QGroupBox(localized("appDetail.sections"), content);
    auto* sectionLayout = new QVBoxLayout(sectionBox);
    // Rows are created from this first snapshot; later refreshes update only their badges and
    // chips. The model has to keep to the sections named here, and titles, hints and icons are not
    // read again.
    for (const auto& row : model_.present().sections) {
        auto* line = new QWidget(sectionBox);
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(0, 0, 0, 0);
        auto* button = new QPushButton(localized(row.title) + QStringLiteral("\n") + localized(row.hint), line);
        button->setFlat(true);
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 6px 8px; }"));
        button->setIcon(QtSymbolIcons::icon(row.systemImage));
        // Uses the raw value instead of the localized title, so the object name does not change
        // with the language.
        button->setObjectName(QString::fromLatin1(rawValue(row.section).data()));
        lineLayout->addWidget(button, 1);
        // A starting value only; the refresh() at the end of the constructor sets the real badge
        // or hides it.
        auto* badge = new SourceBadgeWidget(InheritanceBadge::followGlobal, line);
        lineLayout->addWidget(badge);
        auto* chip = new StatusChipWidget(line);
        lineLayout->addWidget(chip);
        auto* arrow = new QLabel(QStringLiteral("›"), line);
        lineLayout->addWidget(arrow);
        // A copy for the lambda, because row refers into the page being looped over and is not to
        // be kept beyond the loop.
        const AppSection section = row.section;
        connect(button, &QPushButton::clicked, this, [this, section] { model_.openSection(section); });
        sections_[section] = {button, badge, chip};
        sectionLayout->addWidget(line);
    }
    sectionLayout->addWidget(noteLabel(localized("appDetail.sections.footer"), sectionBox));
    form->addWidget(sectionBox);

    // Blocked activity and launched programs.
    blocked_ = new QWidget(content);
    auto* blockedLayout = new QVBoxLayout(blocked_);
    blockedLayout->setContentsMargins(0, 0, 0, 0);
    connections_ = new BlockedActivitySectionWidget("appDetail.blocked.connections", "network", blocked_);
    files_ = new BlockedActivitySectionWidget("appDetail.blocked.files", "folder", blocked_);
    blockedLayout->addWidget(connections_);
    blockedLayout->addWidget(files_);
    form->addWidget(blocked_);
    launched_ = new QGroupBox(localized("appDetail.launched"), content);
    auto* launchedLayout = new QVBoxLayout(launched_);
    launchedRows_ = new QVBoxLayout;
    launchedLayout->addLayout(launchedRows_);
    launchedLayout->addWidget(noteLabel(localized("appDetail.launched.footer"), launched_));
    form->addWidget(launched_);
    form->addStretch(1);

    connect(back, &QPushButton::clicked, this, [this] {
        if (onBack) onBack();
    });
    connect(untrust_, &QPushButton::clicked, this, [this] { model_.untrust(); });
    connect(explain_, &QPushButton::clicked, this, [this] { model_.explain(); });
    // Lets the model open the child-process page inside this view's own stack.
    model_.openChildProcesses = [this] { showChildProcesses(); };
    // Goes through scheduleRefresh() and not refresh(), so the code that emits the signal finishes
    // before the page is read again.
    changed_ = model_.changed.connect([this] { scheduleRefresh(); });
    // Called directly, so the widgets hold their values as soon as the constructor returns,
    // without waiting for the event loop.
    refresh();
}

// The body runs before the members are destroyed, so the signal is cut off while model_ still
// exists. A queued refresh needs no handling: its timer has this view as context and is dropped
// with it.
AppDetailView::~AppDetailView() { changed_.cancel(); }

// The first signal sets the flag and queues a zero timer, which fires once control is back in the
// event loop; further signals until then return at once. Three changes made in one handler lead to
// one refresh.
void AppDetailView::scheduleRefresh() {
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

// Can run any number of times, so optional parts are both shown and hidden here. A hidden part may
// keep its old text, since the text is written again before the part is next shown.
void AppDetailView::refresh() {
    // Cleared before the page is read, so a change signalled during this run queues another one. A
    // direct call clears it too; a timer already queued then still fires and writes the current
    // state once more.
    isRefreshScheduled_ = false;
    // One snapshot serves the whole run, so header, presets and sections show the same state.
    const AppDetailPageModel::Page page = model_.present();
    icon_->setPixmap(QtApplicationRowDelegate::applicationIcon(page.header.icon).pixmap(44, 44));
    name_->setText(QString::fromStdString(page.header.name));
    identifier_->setText(QString::fromStdString(page.header.bundleIdentifier));
    // Empty while the program's origin is looked up.
    origin_->setText(page.header.origin.isEmpty() ? QString() : localized(page.header.origin));
    // A tint from an earlier refresh has to be taken back, because the palette stays on the label.
    // An empty palette makes it inherit colours again, and the role set below switches between the
    // tinted and the muted colour.
    if (page.header.isOutsidePackage)
        tint(origin_, Palette::orange);
    else
        origin_->setPalette(QPalette());
    origin_->setForegroundRole(page.header.isOutsidePackage ? QPalette::WindowText : QPalette::PlaceholderText);
    chip_->setChip(page.header.chip.text, page.header.chip.status, true, page.header.chip.systemImage);

    using Notice = AppDetailPageModel::Notice;
    notice_->setVisible(page.notice != Notice::none);
    // The button goes with the two trusted notices only; appleHidden offers nothing to undo here.
    untrust_->setVisible(page.notice == Notice::trusted || page.notice == Notice::trustedButLocked);
    // A new Notice value would land in the second branch and get the trusted title and detail
    // unless it is given a branch of its own.
    if (page.notice == Notice::appleHidden) {
        noticeTitle_->setText(localized("appDetail.appleHidden.title"));
        noticeDetail_->setText(localized("appDetail.appleHidden.detail"));
    } else if (page.notice != Notice::none) {
        noticeTitle_->setText(localized("appDetail.trusted.title"));
        noticeDetail_->setText(localized(page.notice == Notice::trustedButLocked ? "appDetail.trusted.lockedDetail"
                                                                                   : "appDetail.trusted.detail"));
    }
    proxy_->setVisible(page.proxyWarning.has_value());
    if (page.proxyWarning) proxyDetail_->setText(localized(*page.proxyWarning));

    // setChecked() does not emit clicked, so this cannot call selectPreset() again.
    for (const auto& row : page.presets) presets_[row.preset]->setChecked(row.isCurrent);
    presetFooter_->setText(localized(page.presetFooter));

    for (const auto& row : page.sections) {
        // For a section without a row, operator[] would add an entry of null pointers, so
        // page.sections may hold only those seen in the constructor.
        SectionWidgets& widgets = sections_[row.section];
        widgets.badge->setVisible(row.badge.has_value());
        if (row.badge) widgets.badge->setBadge(*row.badge);
        widgets.chip->setVisible(row.chip.has_value());
        if (row.chip) widgets.chip->setChip(row.chip->text, row.chip->status);
    }

    blocked_->setVisible(page.blocked.has_value());
    if (page.blocked) {
        using FP = BlockedActivitySummary::FileProtection;
        // The footer goes under the last visible section: under files_ normally, and here when
        // file protection is unavailable, since files_ is hidden then.
        connections_->setItems(page.blocked->connections, "appDetail.blocked.connections.empty",
                               page.fileProtection == FP::unavailable);
        files_->setVisible(page.fileProtection != FP::unavailable);
        // An empty list under inactive protection gets its own text, so it reads differently from
        // one where nothing was blocked.
        files_->setItems(page.blocked->files,
                         page.fileProtection == FP::inactive ? "appDetail.blocked.files.inactive" : "appDetail.blocked.files.empty",
                         true);
    }
    launched_->setVisible(!page.launched.empty());
    // Both lists start out empty, in step with launchedRows_, so a first page without launched
    // programs needs no rebuild.
    if (page.launched != shownLaunched_) {
        shownLaunched_ = page.launched;
        clearLayout(launchedRows_);
        for (const auto& program : shownLaunched_) {
            auto* row = new QWidget(launched_);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 1, 0, 1);
            auto* names = new QVBoxLayout;
            names->setSpacing(1);
            names->addWidget(new QLabel(QString::fromStdString(program.name()), row));
            // Created empty so that fontMetrics() measures the label's reduced font; wrapping is
            // switched off because the shortened path has to stay on one line.
            auto* path = noteLabel(QString(), row);
            path->setWordWrap(false);
            path->setText(path->fontMetrics().elidedText(QString::fromStdString(program.path), Qt::ElideMiddle, 380));
            path->setToolTip(QString::fromStdString(program.path));
            names->addWidget(path);
            line->addLayout(names, 1);
            line->addWidget(noteLabel(localized(LocalizedText("appDetail.launched.count %lld", {program.count})), row));
            launchedRows_->addWidget(row);
        }
    }
    explain_->setVisible(page.showsExplain);
}

// Builds the page on the first opening and shows the same instance afterwards. The stack is its
// parent, and it works on the view model held by this page's model.
void AppDetailView::showChildProcesses() {
    if (!child_) {
        child_ = new ChildProcessPolicyView(model_.viewModel(), model_.services().registry, model_.services().mainExecutor,
                                            model_.isEndpointPending(), stack_);
        // Only switches the visible page; child_ stays in the stack for the next opening.
        child_->onBack = [this] { stack_->setCurrentIndex(0); };
        stack_->addWidget(child_);
    }
    stack_->setCurrentWidget(child_);
}

}  // namespace harrowmet
