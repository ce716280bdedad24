/*
 * Shows the activity feed and switches between it and the page of one group, which is made when a
 * row is opened and destroyed on the way back. The widgets of the feed are made once in the
 * constructor; changes in the model are folded into one queued refresh that copies the model's
 * state into them, and input goes straight to the model. Rows are painted by hand: the trailing
 * chips and the time take their room first, and the names share what is left. The same width
 * calculation serves the painting and drawnNames, so both give the same texts.
 */
#include "Features/Activity/ActivityFeedView.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "Features/Activity/ActivityDetailView.h"
#include "Features/Activity/QtActivityIcons.h"
#include "Features/Activity/QtActivityListModel.h"
#include "UI/DesignSystem/EmptyStateView.h"
#include "UI/DesignSystem/InfoPopoverButtonWidget.h"
#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/StatTileWidget.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace {

QString timeOfDay(Date date) {
    // Whole milliseconds since the epoch, shown in local time; fractions of a millisecond are cut
    // off.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.secondsSince1970 * 1000));
    return QLocale().toString(time.time(), QLocale::ShortFormat);
}

/// A capsule with a coloured dot and its text, as the status chips draw it; returns its width.
int paintChip(QPainter* painter, const QRect& area, int right, const QString& text, const StatusColor& tint,
              const QPalette& palette, const QFont& font) {
    const QFontMetrics metrics(font);
    const int height = metrics.height() + 4;
    // The text is inset by 15 on the left, for the dot, and 6 on the right, and one more pixel is
    // spare: a text 40 wide gives a capsule of 62. namesRoom repeats the 22, so both must change
    // together.
    const int width = metrics.horizontalAdvance(text) + 22;
    // The given right edge is where the capsule ends; it grows to the left from there.
    const QRect capsule(right - width, area.center().y() - height / 2, width, height);
    const QColor color = qColor(tint, palette);
    // Saved and restored so that the antialiasing, pen and brush set here do not carry over to the
    // rest of the row.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A radius of half the height makes both ends round.
    path.addRoundedRect(QRectF(capsule), height / 2.0, height / 2.0);
    painter->fillPath(path, withAlpha(color, 0.14));
    painter->setPen(Qt::NoPen);
    painter->setBrush(color);
    // The dot is centred 9 from the left with a radius of 3, so it covers 6 to 12 and leaves 3
    // before the text.
    painter->drawEllipse(QPointF(capsule.left() + 9, capsule.center().y() + 0.5), 3, 3);
    painter->setFont(font);
    painter->setPen(palette.color(QPalette::Text));
    painter->drawText(capsule.adjusted(15, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
    painter->restore();
    return width;
}

// Used by the painting and by drawnNames, because names measured in another weight would be cut at
// another letter.
QFont nameFont(const QFont& rowFont) {
    QFont medium = rowFont;
    medium.setWeight(QFont::Medium);
    return medium;
}

/// The room a row leaves for its names once the trailing pieces are placed, from the row's left edge.
int namesRoom(const ActivityGroupRow& row, const QRect& rowRect, const QFont& font) {
    QFont caption = font;
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    const QFontMetrics metrics(caption);
    const QRect area = rowRect.adjusted(10, 2, -10, -2);
    // The same sum as in the painting: text width, 22 for the capsule and 6 for the gap after it.
    const auto chip = [&](const QString& text) { return metrics.horizontalAdvance(text) + 22 + 6; };
    int right = area.right() - chip(localized(row.outcomeKey)) - chip(localized(title(row.badge)));
    if (row.isInbound) right -= chip(localized("activity.inbound"));
    right -= metrics.horizontalAdvance(timeOfDay(row.lastAt)) + 10;
    // The names start 30 from the left, past the 18 wide symbol. In a row 600 wide that starts at
    // 0, the area runs from 10 to 589; chip texts of 50 and 40 take 78 and 68, a time 30 wide
    // takes 40, and 403 - 40 leaves 363. A row too narrow for its trailing pieces gives 0, not a
    // negative width.
    return std::max(0, right - (area.left() + 30));
}

/// One group: kind symbol, application and program, summary, time, inbound chip, source badge and
/// outcome chip. Everything is drawn as plain text.
class GroupDelegate final : public QStyledItemDelegate {
public:
    GroupDelegate(QtActivityListModel* rows, QObject* parent) : QStyledItemDelegate(parent), rows_(rows) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // Two lines of text plus padding, the same for each index; the list is told that its rows
        // are uniform and relies on this.
        return {200, option.fontMetrics.height() * 2 + 16};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        // The style is left to draw the background and the selection; its own text would show
        // through under the texts painted below.
        base.text.clear();
        base.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, base.widget);
        const ActivityGroupRow& row = rows_->row(index.data(QtActivityListModel::rowRole).toInt());
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& palette = option.palette;
        const QColor primary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // On a selected row the dimmed texts take the highlight's text colour too, since the
        // placeholder colour is chosen for the normal background.
        const QColor secondary = selected ? primary : palette.color(QPalette::PlaceholderText);
        const QRect area = option.rect.adjusted(10, 2, -10, -2);

        QFont caption = option.font;
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        const QFont medium = nameFont(option.font);

        // Trailing pieces first, so the texts know how much room is left.
        int right = area.right();
        // Each chip moves the right edge left by its width and a gap of 6. The pieces drawn here
        // must be the ones namesRoom counts, or the names would run under them or stop short.
        right -= paintChip(painter, area, right, localized(row.outcomeKey), color(row.outcomeStatus), palette, caption) + 6;
        const BadgeLook look = badgeLook(row.badge);
        right -= paintChip(painter, area, right, localized(title(row.badge)), look.text, palette, caption) + 6;
        if (row.isInbound)
            right -= paintChip(painter, area, right, localized("activity.inbound"), color(SemanticStatus::ask), palette,
                               caption) + 6;
        const QString time = timeOfDay(row.lastAt);
        const QFontMetrics captionMetrics(caption);
        const int timeWidth = captionMetrics.horizontalAdvance(time);
        painter->setFont(caption);
        painter->setPen(secondary);
        painter->drawText(QRect(right - timeWidth, area.top(), timeWidth, area.height()), Qt::AlignVCenter, time);

        const QIcon icon = QtActivityIcons::icon(row.kindSymbol);
        icon.paint(painter, QRect(area.left(), area.center().y() - 9, 18, 18));
        const int left = area.left() + 30;
        // Computed afresh from the row's rectangle instead of the edge reached above, so that
        // drawnNames can get the same number without painting.
        const int width = namesRoom(row, option.rect, option.font);
        const QFontMetrics mediumMetrics(medium);
        const int lineHeight = mediumMetrics.height();
        // The first line ends at the middle of the row, and the summary begins just below it.
        const QRect firstLine(left, area.center().y() - lineHeight, width, lineHeight);
        const ActivityRowNames names = activityRowNames(row, width, medium, caption);
        painter->setFont(medium);
        painter->setPen(primary);
        // Taking off the unused width leaves a rectangle exactly as wide as the name.
        painter->drawText(firstLine.adjusted(0, 0, -(width - names.nameWidth), 0), Qt::AlignLeft | Qt::AlignVCenter,
                          names.name);
        if (!names.program.isEmpty()) {
            const QRect programRect = firstLine.adjusted(names.nameWidth + 4, 0, 0, 0);
            painter->setPen(secondary);
            painter->drawText(programRect, Qt::AlignLeft | Qt::AlignVCenter, names.program);
        }
        if (!names.origin.isEmpty()) {
            painter->setFont(caption);
            // The orange gives way to the highlight's text colour on a selected row.
            painter->setPen(row.isOutsidePackage && !selected ? qColor(Palette::orange, palette) : secondary);
            painter->drawText(firstLine.adjusted(names.originLeft, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, names.origin);
        }
        QStringList parts;
        for (const LocalizedText& part : row.summary) parts << localized(part);
        painter->setFont(caption);
        painter->setPen(secondary);
        // Cut to the width of the names, so a long summary does not run under the chips.
        painter->drawText(QRect(left, area.center().y() + 1, width, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          captionMetrics.elidedText(parts.join(QStringLiteral(" · ")), Qt::ElideMiddle, width));
    }

private:
    QtActivityListModel* rows_;
};

QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// Shares a width out in order: the name first, then the program, then the origin. Positions in the
// result count from the left edge of the names. It paints nothing, so the outcome can be examined
// without a painter.
ActivityRowNames activityRowNames(const ActivityGroupRow& row, int width, const QFont& font, const QFont& captionFont) {
    // Widths in fractions of a pixel: a name measured by its rounded width can lose a letter to an
    // ellipsis with all the room it needs.
    const QFontMetricsF metrics(font);
    // A text that fits is returned as it is; the eliding is asked for only when the measured width
    // is larger than the room.
    const auto fitted = [&](const QString& text, qreal room) {
        return metrics.horizontalAdvance(text) <= room ? text : metrics.elidedText(text, Qt::ElideMiddle, room);
    };
    ActivityRowNames names;
    const QString name = QString::fromStdString(row.appName);
    const QString program = row.programName ? QStringLiteral("- ") + QString::fromStdString(*row.programName) : QString();
    const qreal nameAdvance = std::ceil(metrics.horizontalAdvance(name));
    // Beside a program the name may take at most two thirds, and alone it may take everything.
    // With 300 to share and a name of 240, the name is cut to 200 and the program gets 300 - 200 -
    // 4 = 96; a name of 100 leaves it 196. The advance is rounded up so that the whole number is
    // not smaller than the text.
    names.nameWidth = static_cast<int>(std::min<qreal>(nameAdvance, program.isEmpty() ? width : width * 2 / 3));
    names.name = fitted(name, names.nameWidth);
    if (!program.isEmpty()) names.program = fitted(program, std::max(0, width - names.nameWidth - 4));
    if (row.origin) {
        // Only in the room the names leave, and only where more than a mark of it shows.
        constexpr int gap = 10;
        // The end of what is really shown: a cut program may be narrower than the room it was
        // given, and the origin moves up to it.
        const int namesEnd = names.program.isEmpty()
                                 ? names.nameWidth
                                 : names.nameWidth + 4 + static_cast<int>(std::ceil(metrics.horizontalAdvance(names.program)));
        const QFontMetricsF captionMetrics(captionFont);
        // Can be negative when the names fill the width; the eliding below is then given 0.
        const int room = width - namesEnd - gap;
        const QString origin = localized(*row.origin);
        const QString shown = captionMetrics.horizontalAdvance(origin) <= room
                                  ? origin
                                  : captionMetrics.elidedText(origin, Qt::ElideRight, std::max(0, room));
        // Three characters or fewer are dropped: "Ab…" is left out and "Abc…" is drawn.
        if (shown.size() > 3) {
            names.origin = shown;
            names.originLeft = namesEnd + gap;
        }
    }
    return names;
}

// Builds both pages of the stack. The widgets belong to their Qt parents, so the pointers kept
// here are for later updates, not for deletion; the detail view is the exception, and the
// destructor deletes it.
ActivityFeedView::ActivityFeedView(ActivityPageServices services, QWidget* parent)
    : QWidget(parent),
      services_(services),
      model_(std::make_unique<ActivityFeedModel>(services.store, &services.registry, services.askCenter,
                                                 services.asksChanged, services.alerts, services.mainExecutor,
                                                 services.clock, services.assistant, services.origins)),
      pages_(new QStackedWidget(this)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(pages_);

    feed_ = new QWidget(pages_);
    pages_->addWidget(feed_);
    auto* layout = new QVBoxLayout(feed_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Title, search and the toolbar's two buttons.
    auto* top = new QHBoxLayout;
    top->setContentsMargins(16, 12, 16, 4);
    top->setSpacing(8);
    auto* heading = plainLabel(feed_);
    heading->setText(localized("sidebar.activity"));
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.3);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    top->addWidget(heading);
    top->addStretch(1);
    search_ = new QLineEdit(feed_);
    search_->setPlaceholderText(localized("activity.search.prompt"));
    search_->setClearButtonEnabled(true);
    search_->setMinimumWidth(220);
    top->addWidget(search_);
    analyse_ = new QPushButton(QtSymbolIcons::icon("sparkles"), localized("ai.insight.analyzeActivity"), feed_);
    top->addWidget(analyse_);
    clear_ = new QPushButton(QtActivityIcons::icon("trash"), localized("activity.clear"), feed_);
    top->addWidget(clear_);
    layout->addLayout(top);
    // This signal comes from the user's editing and not from setText, so the text that showEvent
    // puts back does not start a new search wait.
    connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setSearchDraft(text.toStdString()); });
    connect(analyse_, &QPushButton::clicked, this, [this] { model_->requestAnalysis(); });
    connect(clear_, &QPushButton::clicked, this, [this] { model_->requestClear(); });

    summary_ = new QWidget(feed_);
    auto* tiles = new QHBoxLayout(summary_);
    tiles->setContentsMargins(16, 10, 16, 0);
    tiles->setSpacing(8);
    // One tile for each entry of the model's tiles, in the same order; refresh fills them by
    // position.
    for (std::size_t i = 0; i < 5; ++i) {
        auto* tile = new StatTileWidget(summary_);
        tiles_.push_back(tile);
        tiles->addWidget(tile);
    }
    // These two positions are the ones whose entries carry a chip to select, the total and the
    // blocked count; the other tiles get no action.
    tiles_[0]->setAction([this] { model_->tapTile(0); });
    tiles_[2]->setAction([this] { model_->tapTile(2); });
    layout->addWidget(summary_);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(16, 8, 16, 8);
    bar->setSpacing(8);
    // Buttons are stored in the order of the array, and refresh pairs the two by index.
    for (FilterChip chip : filterChipAllCases) {
        auto* button = new QToolButton(feed_);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setText(localized(title(chip)));
        button->setStyleSheet(QStringLiteral("QToolButton { padding: 4px 10px; border-radius: 11px; }"
                                             "QToolButton:checked { background: rgba(47,116,208,0.15); }"));
        // Connected to clicked, which setChecked does not emit, so the update in refresh does not
        // select a chip again.
        connect(button, &QToolButton::clicked, this, [this, chip] { model_->select(chip); });
        chips_.push_back(button);
        bar->addWidget(button);
    }
    bar->addStretch(1);
    showApple_ = new QCheckBox(localized("activity.showApple"), feed_);
    showApple_->setToolTip(localized("activity.showApple.help"));
    // Unlike clicked, toggled also fires when code changes the box, which is why refresh blocks
    // the signals around its update.
    connect(showApple_, &QCheckBox::toggled, this, [this](bool on) { model_->setShowsAppleActivity(on); });
    bar->addWidget(showApple_);
    // Text and info button share one container, so showing or hiding it handles both.
    dropped_ = new QWidget(feed_);
    auto* droppedRow = new QHBoxLayout(dropped_);
    droppedRow->setContentsMargins(0, 0, 0, 0);
    droppedRow->setSpacing(4);
    droppedText_ = plainLabel(dropped_);
    droppedText_->setForegroundRole(QPalette::PlaceholderText);
    droppedRow->addWidget(droppedText_);
    droppedRow->addWidget(new InfoPopoverButtonWidget("activity.dropped.info", dropped_));
    bar->addWidget(dropped_);
    layout->addLayout(bar);

    auto* divider = new QFrame(feed_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);

    banner_ = new QWidget(feed_);
    banner_->setAutoFillBackground(true);
    QPalette bannerPalette = banner_->palette();
    // A tenth of the ask colour, mixed from the widget's own palette; the automatic fill paints it
    // behind the texts.
    bannerPalette.setColor(QPalette::Window,
                           withAlpha(qColor(color(SemanticStatus::ask), bannerPalette), 0.1));
    banner_->setPalette(bannerPalette);
    auto* bannerLayout = new QVBoxLayout(banner_);
    bannerLayout->setContentsMargins(12, 12, 12, 12);
    bannerLayout->setSpacing(4);
    bannerText_ = plainLabel(banner_);
    QFont bannerFont = bannerText_->font();
    bannerFont.setWeight(QFont::Medium);
    bannerText_->setFont(bannerFont);
    bannerLayout->addWidget(bannerText_);
    auto* hint = plainLabel(banner_);
    hint->setText(localized("activity.pending.hint"));
    hint->setForegroundRole(QPalette::PlaceholderText);
    bannerLayout->addWidget(hint);
    layout->addWidget(banner_);

    content_ = new QStackedWidget(feed_);
    list_ = new QListView(content_);
    rows_ = new QtActivityListModel(list_);
    list_->setModel(rows_);
    // The delegate reads whole rows straight from this list model, and both are children of the
    // list, so they live as long as it does.
    list_->setItemDelegate(new GroupDelegate(rows_, list_));
    // Lets the view measure one row and use it for all, which spares a measurement per row in a
    // long feed.
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Activation serves the keyboard and the click below serves the mouse. Some styles send both
    // for one click; openDetail closes the former page first, so one page is left.
    connect(list_, &QListView::activated, this, [this](const QModelIndex& index) { openDetail(index.row()); });
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { openDetail(index.row()); });
    content_->addWidget(list_);
    searchEmpty_ = plainLabel(content_);
    searchEmpty_->setAlignment(Qt::AlignCenter);
    searchEmpty_->setWordWrap(true);
    searchEmpty_->setForegroundRole(QPalette::PlaceholderText);
    content_->addWidget(searchEmpty_);
    empty_ = new EmptyStateView(LocalizedText("activity.empty.title"), LocalizedText("activity.empty.message"),
                                "waveform.path.ecg", content_);
    content_->addWidget(empty_);
    layout->addWidget(content_, 1);

    // An empty shell with the back button; openDetail appends the view of a group to its layout,
    // and closeDetail takes that view away again.
    detailPage_ = new QWidget(pages_);
    auto* detailLayout = new QVBoxLayout(detailPage_);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    auto* back = new QToolButton(detailPage_);
    back->setArrowType(Qt::LeftArrow);
    back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back->setText(localized("sidebar.activity"));
    back->setAutoRaise(true);
    connect(back, &QToolButton::clicked, this, [this] { closeDetail(); });
    auto* backRow = new QHBoxLayout;
    backRow->setContentsMargins(8, 6, 8, 0);
    backRow->addWidget(back);
    backRow->addStretch(1);
    detailLayout->addLayout(backRow);
    pages_->addWidget(detailPage_);

    // Connected before appeared, whose signal then queues a refresh. The direct call after it
    // fills the widgets without waiting for the event loop.
    changed_ = model_->changed.connect([this] { scheduleRefresh(); });
    model_->appeared();
    refresh();
}

ActivityFeedView::~ActivityFeedView() {
    changed_.cancel();
    // Left to its Qt parent, the detail view would be destroyed after the members of this class,
    // the model among them; deleting it here puts it first.
    if (detail_) delete detail_;
}

void ActivityFeedView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The store may have been changed while the page was hidden, so the search text and the chip
    // are taken from it at each showing.
    model_->appeared();
    // Set only when it differs, because setText moves the cursor to the end and clears the undo
    // history.
    if (search_->text().toStdString() != model_->searchDraft()) search_->setText(QString::fromStdString(model_->searchDraft()));
}

void ActivityFeedView::openDetail(int row) {
    if (row < 0 || row >= static_cast<int>(model_->groups().size())) return;
    // The list shows the rows of the last refresh, while the groups may have changed since with
    // the next refresh still queued. The row is therefore matched by its id; using the position
    // could open the wrong group.
    const ActivityGroupRow& shown = rows_->row(row);
    const auto group = std::find_if(model_->groups().begin(), model_->groups().end(),
                                    [&](const ActivityAggregator::Group& g) { return g.id == shown.id; });
    // The group has gone since the row was drawn, so nothing opens and the feed stays.
    if (group == model_->groups().end()) return;
    closeDetail();
    detail_ = new ActivityDetailView(*group, services_, detailPage_);
    detailPage_->layout()->addWidget(detail_);
    pages_->setCurrentWidget(detailPage_);
}

ActivityRowNames ActivityFeedView::drawnNames(int row) const {
    const QModelIndex index = rows_->index(row);
    const QRect rect = list_->visualRect(index);
    // Must follow the caption font of the painting, factor included, or the origin would be cut at
    // a different place than on screen.
    QFont caption = list_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    return activityRowNames(rows_->row(row), namesRoom(rows_->row(row), rect, list_->font()), nameFont(list_->font()),
                            caption);
}

// Also called with no detail view present, in which case it just makes sure that the feed is the
// current page.
void ActivityFeedView::closeDetail() {
    pages_->setCurrentWidget(feed_);
    if (!detail_) return;
    // Hidden at once and deleted later: the call may come while the view still handles an event,
    // and a hidden widget takes no room in the layout if another one is opened before the
    // deletion.
    detail_->hide();
    detail_->deleteLater();
    detail_ = nullptr;
}

// Many signals in one turn of the event loop, such as a regrouping and a new summary, lead to one
// refresh. The view is the timer's context, so a pending refresh is dropped with it.
void ActivityFeedView::scheduleRefresh() {
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void ActivityFeedView::refresh() {
    // Cleared first, so that a change signalled during this pass queues another one.
    isRefreshScheduled_ = false;
    ActivityFeedModel& m = *model_;
    summary_->setVisible(m.showsSummary());
    const std::vector<StatTileContent> tiles = m.tiles();
    for (std::size_t i = 0; i < tiles.size() && i < tiles_.size(); ++i)
        tiles_[i]->setTile(tiles[i].count, LocalizedText(tiles[i].captionKey), tiles[i].status, false);
    // Set for all chips each time, since a click on a checkable button has already flipped its
    // state; this brings the buttons back to the model's choice.
    for (std::size_t i = 0; i < chips_.size(); ++i) chips_[i]->setChecked(filterChipAllCases[i] == m.selectedChip());
    {
        // Without the blocker, setChecked would send the value back to the model as if the user
        // had changed it.
        const QSignalBlocker quiet(showApple_);
        showApple_->setChecked(m.showsAppleActivity());
    }
    const std::optional<LocalizedText> dropped = m.droppedNote();
    dropped_->setVisible(dropped.has_value());
    if (dropped) droppedText_->setText(localized(*dropped));
    const std::optional<LocalizedText> banner = m.pendingBanner();
    banner_->setVisible(banner.has_value());
    if (banner) bannerText_->setText(localized(*banner));
    analyse_->setVisible(m.offersAnalysis());
    analyse_->setEnabled(m.canAnalyse());
    clear_->setEnabled(m.canClear());

    // The rows change in place: the list keeps its selection; the scroll stays on the row at the top.
    QScrollBar* scroll = list_->verticalScrollBar();
    const int offset = scroll->value();
    std::optional<Uuid> anchor;
    int anchorDelta = 0;
    // At the very top there is no anchor, so new rows appear in view instead of being scrolled
    // away above it.
    if (offset > 0) {
        // A point just inside the viewport finds the first row that is at least partly visible.
        const QModelIndex top = list_->indexAt(QPoint(1, 1));
        if (top.isValid()) {
            anchor = rows_->row(top.row()).id;
            // Zero or negative: a row scrolled 12 pixels past the edge gives -12.
            anchorDelta = list_->visualRect(top).top();
        }
    }
    rows_->setRows(m.rows());
    // The row is found again by its id, because rows inserted above change its position. If it is
    // gone, the scroll bar is left as the model change leaves it.
    if (anchor) {
        for (int i = 0; i < rows_->rowCount(); ++i)
            if (rows_->row(i).id == *anchor) {
                list_->scrollTo(rows_->index(i), QAbstractItemView::PositionAtTop);
                // The row's top is now at the edge; taking away -12 scrolls 12 further, so it is
                // cut off as before. The scroll bar clamps the result near the end of the list.
                scroll->setValue(scroll->value() - anchorDelta);
                break;
            }
    }

    switch (m.content()) {
        case ActivityFeedModel::Content::list: content_->setCurrentWidget(list_); break;
        case ActivityFeedModel::Content::searchEmpty:
            // The message quotes the search text, so it is set each time this page is chosen.
            searchEmpty_->setText(localized(m.searchEmptyText()));
            content_->setCurrentWidget(searchEmpty_);
            break;
        case ActivityFeedModel::Content::empty: content_->setCurrentWidget(empty_); break;
    }
}

}  // namespace harrowmet
