/*
 * Shows a list of rules as pictures instead of live widgets. `setRows` swaps the model's content
 * and refits the widget's height; on painting, the delegate asks the list for a row's picture,
 * which a short-lived `RuleRowWidget` renders once and the list then caches. Heights are cached by
 * row shape and pictures by row, so whatever changes the look or the rows has to drop the matching
 * cache before the height is worked out again. Mouse and keyboard input is matched to a row by
 * position and passed to the owner's callbacks.
 */
#include "UI/PolicyEditors/RuleListWidget.h"

#include <QAbstractListModel>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QWheelEvent>

#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

namespace {

/// Space above and below each row's picture: rows stand 8 px apart, as in a section's box.
constexpr int rowPadding = 4;

}  // namespace

// A flat model over the rows' content. The list reads `rows` directly, but changes go through
// `replace`, whose reset tells the view that its old indexes no longer hold.
class RuleListModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    std::vector<RuleRowWidget::Content> rows;

    void replace(std::vector<RuleRowWidget::Content> next) {
        beginResetModel();
        rows = std::move(next);
        endResetModel();
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        // A valid parent is a row, and rows have no children; only the root reports a count.
        return parent.isValid() ? 0 : static_cast<int>(rows.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) return {};
        const RuleRowWidget::Content& c = rows[static_cast<std::size_t>(index.row())];
        switch (role) {
            case Qt::DisplayRole:
            case Qt::ToolTipRole:
                return c.title;
            // The row is only a picture, so a screen reader gets its words from here: title,
            // details and badge in one string, as in "title, detail, badge".
            case Qt::AccessibleTextRole: {
                QStringList spoken{c.title};
                for (const RuleRowWidget::Detail& d : c.details) spoken << d.text;
                spoken << localized(title(c.badge));
                return spoken.join(QStringLiteral(", "));
            }
            case Qt::AccessibleDescriptionRole:
                return c.hint;
            default:
                return {};
        }
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // Enabled is enough for a row to become current by mouse or keyboard; without the
        // selectable flag it is not selected.
        return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
    }
};

namespace {

// Draws a row from the list's cached picture and adds what depends on the moment: dimming and the
// focus frame. Neither is part of the picture, so a change of focus needs no new rendering.
class RuleRowDelegate final : public QStyledItemDelegate {
public:
    explicit RuleRowDelegate(RuleListWidget* list) : QStyledItemDelegate(list), list_(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const int row = index.row();
        const QPixmap picture = list_->rowPicture(row, option.rect.width());
        painter->save();
        // The picture is rendered undimmed; the opacity is set inside save and restore so that it
        // does not reach the focus frame or the next row.
        if (list_->content(row).dimmed) painter->setOpacity(0.6);
        painter->drawPixmap(option.rect.topLeft() + QPoint(0, rowPadding), picture);
        painter->restore();
        if ((option.state & QStyle::State_HasFocus) && list_->hasFocus()) {
            QStyleOptionFocusRect focus;
            // Copies the state, palette and the other common fields; the rectangle and background
            // are then set for the frame.
            focus.QStyleOption::operator=(option);
            focus.rect = option.rect.adjusted(-2, 1, 2, -1);
            focus.backgroundColor = option.palette.color(QPalette::Base);
            list_->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, list_);
        }
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {option.rect.width(), list_->rowHeight(index.row())};
    }

private:
    RuleListWidget* list_;
};

/// A row widget with `content`, laid out at `width` without being shown; drawn dimmed by the painter.
std::unique_ptr<RuleRowWidget> prototype(RuleRowWidget::Content content, const QWidget& like, int width) {
    // The delegate dims while painting; leaving the flag set would dim the row a second time.
    content.dimmed = false;
    auto row = std::make_unique<RuleRowWidget>(content);
    row->setAttribute(Qt::WA_DontShowOnScreen);
    row->setFont(like.font());
    row->setPalette(like.palette());
    // Applies the style now, as the widget is not shown; the size hint below depends on it.
    row->ensurePolished();
    const int height = row->sizeHint().height();
    if (width > 0) {
        row->resize(width, height);
        // An unshown widget gets no layout pass of its own, so the children are placed here.
        // `removeButtonRect` reads the button's geometry right afterwards. Width 0 skips this and
        // serves callers that need only the height or the texts.
        if (QLayout* layout = row->layout()) layout->activate();
    }
    return row;
}

}  // namespace

// The model and the delegate are children of the list and go with it. Scroll bars are off because
// the height is always fixed to the sum of the rows.
RuleListWidget::RuleListWidget(QWidget* parent) : QListView(parent), model_(new RuleListModel(this)) {
    setModel(model_);
    setItemDelegate(new RuleRowDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setResizeMode(QListView::Adjust);
    // Move events must arrive with no button held for the cursor to change over rows that open.
    setMouseTracking(true);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    updateHeight();
}

RuleListWidget::~RuleListWidget() = default;

// The model reset clears the current index, so its row number is taken first and restored last, if
// still in range: with row 4 current, a new list of three rows leaves none current. `heights_`
// stays, since it depends on shape and style, not on which rows there are.
void RuleListWidget::setRows(std::vector<Content> rows) {
    const int current = currentIndex().isValid() ? currentIndex().row() : -1;
    model_->replace(std::move(rows));
    forgetPictures();
    updateHeight();
    if (current >= 0 && current < rowCount()) setCurrentIndex(model_->index(current));
}

int RuleListWidget::rowCount() const { return static_cast<int>(model_->rows.size()); }
const RuleListWidget::Content& RuleListWidget::content(int row) const { return model_->rows.at(static_cast<std::size_t>(row)); }
QString RuleListWidget::titleText(int row) const { return content(row).title; }

QStringList RuleListWidget::detailTexts(int row) const {
    // As the row shows them: each note elided to the same width.
    const std::unique_ptr<RuleRowWidget> drawn = prototype(content(row), *this, 0);
    return drawn->detailTexts();
}

bool RuleListWidget::hasRemoveButton(int row) const { return !content(row).removeLabel.isEmpty(); }

QRect RuleListWidget::rowRect(int row) const { return visualRect(model_->index(row)); }

QRect RuleListWidget::removeButtonRect(int row) const {
    // An empty rectangle contains no point, so a click on a row without a button can't count as a
    // removal.
    if (row < 0 || row >= rowCount() || !hasRemoveButton(row)) return {};
    const QRect rect = rowRect(row);
    const std::unique_ptr<RuleRowWidget> drawn = prototype(content(row), *this, rect.width());
    // The button's place within the row widget, moved to where the delegate draws that row,
    // including the padding above the picture. The two offsets must stay equal or clicks miss the
    // drawn button.
    return drawn->removeButton()->geometry().translated(rect.topLeft() + QPoint(0, rowPadding));
}

// Whether the row has details, a chip and a remove button. Anything else that comes to affect a
// row's height has to be added here, or rows would share a wrong cached height.
RuleListWidget::Shape RuleListWidget::shapeOf(const Content& content) {
    return {!content.details.empty(), content.chip.has_value(), !content.removeLabel.isEmpty()};
}

int RuleListWidget::rowHeight(int row) const {
    const Content& c = content(row);
    const Shape shape = shapeOf(c);
    auto found = heights_.find(shape);
    // Only the first row of each shape builds a widget. A widget 40 px high gives a row of 48,
    // with 4 px of padding above and below.
    if (found == heights_.end()) found = heights_.emplace(shape, prototype(c, *this, 0)->sizeHint().height() + 2 * rowPadding).first;
    return found->second;
}

QPixmap RuleListWidget::rowPicture(int row, int width) const {
    // Sized lazily, on the first picture asked for after the cache was cleared; a null pixmap
    // means not drawn yet.
    if (pictures_.size() != model_->rows.size()) pictures_.assign(model_->rows.size(), QPixmap());
    QPixmap& cached = pictures_[static_cast<std::size_t>(row)];
    const qreal ratio = devicePixelRatioF();
    // Compared in device pixels: a width of 400 at a ratio of 1.5 needs a picture 600 wide. A
    // resize or a move to a screen with another ratio thus redraws the row.
    if (!cached.isNull() && cached.width() == qRound(width * ratio)) return cached;
    const std::unique_ptr<RuleRowWidget> drawn = prototype(content(row), *this, width);
    QPixmap picture(drawn->size() * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    // Without the window background flag the transparent fill shows through between the row's
    // parts.
    drawn->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    cached = picture;
    return cached;
}

// Needs a hint as well as a handler; clicks, keys and the pointing cursor all ask here, so they
// agree on which rows open.
bool RuleListWidget::opens(int row) const { return row >= 0 && row < rowCount() && !content(row).hint.isEmpty() && onOpen; }

void RuleListWidget::updateHeight() {
    int total = 0;
    for (int row = 0; row < rowCount(); ++row) total += rowHeight(row);
    setFixedHeight(total + 2 * frameWidth());
    // An empty list takes no room; a list without a parent is never shown as a window of its own.
    if (parentWidget()) setVisible(rowCount() > 0);
}

void RuleListWidget::forgetPictures() {
    pictures_.clear();
    viewport()->update();
}

void RuleListWidget::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // Remembered for the release; another button or a press outside the rows stores -1, which
    // matches no row.
    pressedRow_ = event->button() == Qt::LeftButton && index.isValid() ? index.row() : -1;
    if (index.isValid()) setCurrentIndex(index);
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

void RuleListWidget::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    // Cleared before the callbacks, so one press leads to at most one action.
    const int pressed = pressedRow_;
    pressedRow_ = -1;
    event->accept();
    // A click is a press and a release on the same row.
    if (event->button() != Qt::LeftButton || !index.isValid() || index.row() != pressed) return;
    const int row = index.row();
    // The button lies inside the row, so it is tested first; otherwise removing a rule could open
    // it too.
    if (removeButtonRect(row).contains(at)) {
        if (onRemove) onRemove(row);
        return;
    }
    if (opens(row)) onOpen(row);
}

// The second press of a double click ends here and sets no pressed row, so its release does
// nothing and the row opens once.
void RuleListWidget::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void RuleListWidget::mouseMoveEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    viewport()->setCursor(index.isValid() && opens(index.row()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
    event->accept();
}

void RuleListWidget::keyPressEvent(QKeyEvent* event) {
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // A row that doesn't open falls through to the base class, as does every key not
            // handled here.
            if (opens(row)) {
                onOpen(row);
                return;
            }
            break;
        case Qt::Key_Menu:
            if (row >= 0) {
                showMenu(row, viewport()->mapToGlobal(rowRect(row).center()));
                return;
            }
            break;
        default:
            break;
    }
    QListView::keyPressEvent(event);
}

void RuleListWidget::contextMenuEvent(QContextMenuEvent* event) {
    // From the keyboard the menu belongs to the current row, wherever the pointer is.
    const QModelIndex index = event->reason() == QContextMenuEvent::Keyboard ? currentIndex() : indexAt(viewport()->mapFrom(this, event->pos()));
    if (!index.isValid()) return;
    showMenu(index.row(), event->globalPos());
}

void RuleListWidget::showMenu(int row, const QPoint& globalPosition) {
    if (!fillMenu) return;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillMenu(row, *menu);
    if (menu->isEmpty()) {
        // Deletion on close needs a close, and a menu that is never opened gets none.
        delete menu;
        return;
    }
    menu->popup(globalPosition);
}

// The list is as tall as its rows: the wheel belongs to the form that scrolls it.
void RuleListWidget::wheelEvent(QWheelEvent* event) { event->ignore(); }

void RuleListWidget::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // Pictures of the old width stay cached until painting asks for the new one.
    viewport()->update();
}

void RuleListWidget::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::LanguageChange) {
        // Heights go first, because `updateHeight` would otherwise add up those of the old font or
        // style.
        heights_.clear();
        forgetPictures();
        updateHeight();
    }
    QListView::changeEvent(event);
}

void RuleListWidget::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QListView::currentChanged(current, previous);
    if (!current.isValid()) return;
    // Moving through the rows with the keyboard keeps the current one in the form's view.
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up); area && area->widget()) {
            const QRect rect = rowRect(current.row());
            const QPoint centre = viewport()->mapTo(area->widget(), rect.center());
            // The margin is half the row plus 8 px around its centre: a row 48 px high asks for 32
            // px above and below. Only the nearest scroll area is moved.
            area->ensureVisible(centre.x(), centre.y(), 0, rect.height() / 2 + 8);
            break;
        }
    }
}

}  // namespace harrowmet
