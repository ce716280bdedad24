/*
 * Shows the sidebar, its footer and the current page, all driven by the view model. Input goes to
 * the model through select() and reselect(); the model's change signal schedules a refresh, which
 * copies rows, selection, footer and alert back into the widgets. The page is rebuilt only when
 * the selection generation or the detail differs from what was last built. Pages come from a
 * replaceable factory, and the view disposes of the old ones.
 */
#include "UI/Navigation/RootView.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Localization/ShellKeys.h"

namespace harrowmet {
namespace {

// Roles above Qt::UserRole are free for the application, so these do not collide with the text,
// icon and accessibility roles on the same items.
constexpr int badgeRole = Qt::UserRole + 1;
constexpr int destinationRole = Qt::UserRole + 2;

/// Draws the row as usual and the ask count as white digits on an orange capsule at its end.
class SidebarDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), 30));
        return size;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        const QVariant badge = index.data(badgeRole);
        // refresh() stores an invalid value for a row without a badge, and such a row ends here.
        if (!badge.isValid()) return;
        const QString text = QString::number(badge.toLongLong());
        QFont font = option.font;
        font.setPointSizeF(font.pointSizeF() * 0.85);
        font.setWeight(QFont::DemiBold);
        const QFontMetrics metrics(font);
        const int height = metrics.height() + 2;
        // Never narrower than high, so a short number still gets a round shape. With metrics 14
        // high and a digit 7 wide, the capsule is 16 high and 19 wide, the larger of 16 and 7 +
        // 12.
        const int width = std::max(height, metrics.horizontalAdvance(text) + 12);
        const QRect capsule(option.rect.right() - width - 8, option.rect.center().y() - height / 2, width, height);
        // The view uses the same painter for other rows, so pen, font and render hint must be put
        // back.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(capsule), height / 2.0, height / 2.0);
        painter->fillPath(path, qColor(Palette::orange, option.palette));
        painter->setPen(Qt::white);
        painter->setFont(font);
        painter->drawText(capsule, Qt::AlignCenter, text);
        painter->restore();
    }
};

/// The footer's small filled circle.
class Dot final : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
    void setColor(const QColor& color) {
        if (color == color_) return;
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(rect());
    }

private:
    QColor color_;
};

}  // namespace

// Builds the fixed widgets, connects them to the model and fills them with a first refresh(). The
// default factory returns empty widgets, so that refresh can build a page before setPageFactory()
// is called.
RootView::RootView(RootViewModel& model, AlertPresenter& alerts, QWidget* parent)
    : QWidget(parent),
      model_(model),
      alerts_(alerts),
      pages_([](FeatureDestination, const RootViewModel::Detail&) { return new QWidget; }),
      sidebar_(new QListWidget(this)),
      footerDot_(nullptr),
      footerLabel_(nullptr),
      detail_(new QStackedWidget(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* sidebarColumn = new QWidget(this);
    sidebarColumn->setObjectName(QStringLiteral("sidebarColumn"));
    sidebarColumn->setMinimumWidth(180);
    sidebarColumn->setMaximumWidth(260);
    sidebarColumn->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    sidebarColumn->setAutoFillBackground(true);
    QPalette sidebarPalette = sidebarColumn->palette();
    sidebarPalette.setColor(QPalette::Window, sidebarPalette.color(QPalette::Window).darker(104));
    sidebarColumn->setPalette(sidebarPalette);
    auto* column = new QVBoxLayout(sidebarColumn);
    column->setContentsMargins(8, 10, 8, 10);
    column->setSpacing(6);

    sidebar_->setItemDelegate(new SidebarDelegate(sidebar_));
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setIconSize(QSize(18, 18));
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->viewport()->setAutoFillBackground(false);
    sidebar_->setAutoFillBackground(false);
    sidebar_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sidebar_->setAccessibleName(QStringLiteral("sidebar"));
    // Only the destination and icon are set here, once; refresh() fills in the texts by position.
    // The model must therefore keep its rows in the same order.
    for (const SidebarRow& row : model_.sidebarRows()) {
        auto* item = new QListWidgetItem(sidebar_);
        item->setData(destinationRole, static_cast<int>(row.destination));
        item->setIcon(QtSymbolIcons::icon(row.systemImage));
    }
    column->addWidget(sidebar_, 1);

    auto* footer = new QWidget(sidebarColumn);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(8, 4, 8, 2);
    footerLayout->setSpacing(6);
    auto* dot = new Dot(footer);
    // Kept as a plain widget because Dot is known only in this source; refresh() casts it back,
    // which holds as long as nothing but a Dot is stored here.
    footerDot_ = dot;
    footerLabel_ = new QLabel(footer);
    footerLabel_->setWordWrap(true);
    QFont caption = footerLabel_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    footerLabel_->setFont(caption);
    footerLabel_->setForegroundRole(QPalette::PlaceholderText);
    footerLayout->addWidget(dot, 0, Qt::AlignVCenter);
    footerLayout->addWidget(footerLabel_, 1);
    column->addWidget(footer);

    layout->addWidget(sidebarColumn, 0);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    layout->addWidget(line);
    layout->addWidget(detail_, 1);
    sidebarColumn->resize(200, sidebarColumn->height());

    connect(sidebar_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (!item) return;
        // A press that moves the selection also ends in a click, which must not start the page again.
        selectedByPress_ = QGuiApplication::mouseButtons() != Qt::NoButton;
        model_.select(static_cast<FeatureDestination>(item->data(destinationRole).toInt()));
    });
    // A click on the row already shown asks for its page again. When the press itself moved the
    // selection, the flag is set, and this click only clears it; the next click on that row
    // reaches reselect(). After a move by keyboard the flag is false, so the first click already
    // does.
    connect(sidebar_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const bool selectedNow = selectedByPress_;
        selectedByPress_ = false;
        if (!item || selectedNow || item != sidebar_->currentItem()) return;
        model_.reselect();
    });
    changed_ = model_.changed.connect([this] { scheduleRefresh(); });
    refresh();
}

RootView::~RootView() = default;

void RootView::setPageFactory(PageFactory factory) {
    pages_ = std::move(factory);
    // An empty generation never equals the model's, so the refresh below rebuilds the page with
    // the new factory.
    builtGeneration_.reset();
    refresh();
}

QWidget* RootView::currentPage() const { return page_; }
QString RootView::footerText() const { return footerLabel_->text(); }

// Gathers several model changes into one refresh: the zero timer fires once control is back in the
// event loop, and further calls until then do nothing. With this view as its context, the timer
// does not fire after the view is destroyed.
void RootView::scheduleRefresh() {
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void RootView::refresh() {
    // Cleared before the work starts, so a change raised during the refresh schedules another one
    // instead of being lost.
    isRefreshScheduled_ = false;
    ++refreshes_;
    const std::vector<SidebarRow> rows = model_.sidebarRows();
    // Bounded by both lists, so a differing number of rows leaves the surplus untouched.
    for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < sidebar_->count(); ++i) {
        QListWidgetItem* item = sidebar_->item(static_cast<int>(i));
        const SidebarRow& row = rows[i];
        const QString text = localized(row.title);
        if (item->text() != text) item->setText(text);
        item->setData(Qt::AccessibleDescriptionRole, QString::fromStdString(row.accessibilityIdentifier));
        item->setData(badgeRole, row.badge ? QVariant::fromValue<qlonglong>(*row.badge) : QVariant());
        item->setData(Qt::AccessibleTextRole,
                      row.badgeAccessibilityLabel ? text + QStringLiteral(", ") + localized(*row.badgeAccessibilityLabel)
                                                  : text);
    }
    {
        // Without this, setting the row would emit currentItemChanged and send the model's own
        // selection back to it as a user's choice.
        const QSignalBlocker quiet(sidebar_);
        // The enum's value serves as the row number, so the rows must follow the order of
        // FeatureDestination: settings has the value 5 and is the sixth row.
        const int shown = static_cast<int>(model_.shownDestination());
        if (model_.selection()) {
            if (sidebar_->currentRow() != shown) sidebar_->setCurrentRow(shown);
        } else {
            sidebar_->clearSelection();
        }
    }

    const ProtectionFooter footer = model_.footer();
    footerLabel_->setText(localized(footer.text));
    static_cast<Dot*>(footerDot_)->setColor(qColor(footer.color, palette()));

    // Comparing the generation as well as the detail allows a rebuild for the same destination.
    if (builtGeneration_ != model_.selectionGeneration() || builtDetail_ != model_.detail()) rebuildPage();

    // Each alert is presented once by its id, though refreshes go on while it is open. The id is
    // stored before presenting, so a refresh in between does not present it twice.
    if (const std::optional<UserFacingError> alert = model_.alert(); alert && shownAlert_ != alert->id) {
        shownAlert_ = alert->id;
        AlertRequest request{LocalizedText(std::string(ShellKeys::errorTitle)), LocalizedText(alert->messageKey),
                             {AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionOK)), true, false}}};
        // The answer may come after this view is gone; the guarded pointer is then null and the
        // model is not touched.
        QPointer<RootView> self(this);
        alerts_.present(std::move(request), [self](std::size_t) {
            if (self) self->model_.dismissAlert();
        });
    } else if (!alert) {
        // Forgets the id once the model has no alert, so the next one is presented whatever its
        // id.
        shownAlert_.reset();
    }
}

// Notes what is being built, then puts the new page in front before taking the old one out, so the
// stack does not fall back to another page in between.
void RootView::rebuildPage() {
    builtGeneration_ = model_.selectionGeneration();
    builtDetail_ = model_.detail();
    QWidget* next = pages_(model_.shownDestination(), model_.detail());
    detail_->addWidget(next);
    detail_->setCurrentWidget(next);
    if (page_) {
        detail_->removeWidget(page_);
        // Removing a page from the stack does not delete it. Deletion waits for the event loop, so
        // a handler of the old page still running can finish.
        page_->deleteLater();
    }
    page_ = next;
}

}  // namespace harrowmet
