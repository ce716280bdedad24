/*
 * Builds the pieces that policy editors are laid out from: a scrolling form, its framed sections,
 * and two kinds of row that act as buttons. The form creates and stacks the sections; a section
 * takes rows made by its caller and can drop them all again. Choice rows are changed in place
 * through setters, while a rule row is built once from a Content value. Input flows back through
 * std::function members that the owner fills in after construction; they are looked up when the
 * event arrives, and an empty one is skipped. Qt parents own the widgets, so the stored raw
 * pointers own nothing.
 */
#include "UI/PolicyEditors/EditorFormWidget.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "UI/DesignSystem/InfoPopoverButtonWidget.h"
#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/SourceBadgeWidget.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    // Scales whatever font the label inherited, so a 10 pt font gives a 8.5 pt caption.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

void setLabelColor(QLabel* label, const StatusColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, qColor(color, palette));
    label->setPalette(palette);
    // The role has to be set as well: captionLabel leaves its labels on PlaceholderText, and with
    // that role the new WindowText colour would not be drawn.
    label->setForegroundRole(QPalette::WindowText);
}

// ---- section -------------------------------------------------------------------------------------

FormSectionWidget::FormSectionWidget(QWidget* parent)
    : QWidget(parent), header_(new QLabel(this)), box_(new QFrame(this)), footer_(captionLabel(QString(), this)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(4);
    headerLine_ = new QHBoxLayout;
    headerLine_->setSpacing(4);
    QFont headerFont = header_->font();
    headerFont.setWeight(QFont::DemiBold);
    header_->setFont(headerFont);
    headerLine_->addWidget(header_);
    headerLine_->addStretch(1);
    layout_->addLayout(headerLine_);
    header_->hide();

    box_->setFrameShape(QFrame::StyledPanel);
    box_->setAutoFillBackground(true);
    box_->setBackgroundRole(QPalette::Base);
    rows_ = new QVBoxLayout(box_);
    rows_->setContentsMargins(12, 8, 12, 8);
    rows_->setSpacing(8);
    layout_->addWidget(box_);
    layout_->addWidget(footer_);
    footer_->hide();
}

// The first non-empty key creates the information button; after that info_ is set and later keys
// are ignored. Index 1 puts the button between the label and the stretch, right beside the text.
void FormSectionWidget::setHeader(const QString& text, std::string infoKey) {
    if (header_->text() != text) header_->setText(text);
    header_->setVisible(!text.isEmpty());
    if (!infoKey.empty() && !info_) {
        info_ = new InfoPopoverButtonWidget(std::move(infoKey), this);
        headerLine_->insertWidget(1, info_);
    }
}

void FormSectionWidget::setFooter(const QString& text) {
    if (footer_->text() != text) footer_->setText(text);
    footer_->setVisible(!text.isEmpty());
}

// Lands below the footer label, which takes no space while it is hidden.
void FormSectionWidget::setFooterWidget(QWidget* widget) { layout_->addWidget(widget); }

void FormSectionWidget::addRow(QWidget* row) {
    row->setParent(box_);
    rows_->addWidget(row);
}

void FormSectionWidget::setPlain() {
    box_->setFrameShape(QFrame::NoFrame);
    box_->setAutoFillBackground(false);
    rows_->setContentsMargins(0, 0, 0, 0);
}

// Rows leave the layout at once, so rowCount() is 0 on return, but the widgets live until the
// event loop runs again. That lets a row's own click handler trigger the clearing without
// destroying the row under it. Hiding comes first because a row outside the layout would otherwise
// stay painted in the box until it is deleted.
void FormSectionWidget::clearRows() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands the item to the caller, and deleting it does not delete the widget it
        // held.
        delete item;
    }
}

int FormSectionWidget::rowCount() const { return rows_->count(); }
QString FormSectionWidget::headerText() const { return header_->text(); }
// isVisibleTo() asks whether the footer would show if this section did, so the text can be read
// before the window is on screen.
QString FormSectionWidget::footerText() const { return footer_->isVisibleTo(this) ? footer_->text() : QString(); }

// ---- form ----------------------------------------------------------------------------------------

EditorFormWidget::EditorFormWidget(QWidget* parent)
    : QScrollArea(parent), content_(new QWidget), title_(new QLabel), subtitle_(new QLabel), error_(new QLabel) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    layout_ = new QVBoxLayout(content_);
    layout_->setContentsMargins(24, 18, 24, 24);
    layout_->setSpacing(16);
    titleLine_ = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    subtitle_->hide();
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    titleLine_->addLayout(titles, 1);
    layout_->addLayout(titleLine_);
    error_->setWordWrap(true);
    setLabelColor(error_, Palette::orange);
    error_->hide();
    layout_->addWidget(error_);
    // This stretch must stay the last item: it pushes the content to the top, and addSection() and
    // addWidget() insert just before it.
    layout_->addStretch(1);
    // The scroll area takes ownership of content_ here. The call comes after the layout is
    // installed, as QScrollArea requires for the content to be sized and shown properly.
    setWidget(content_);
}

FormSectionWidget* EditorFormWidget::addSection() {
    auto* section = new FormSectionWidget(content_);
    // With the title line, error line and stretch in place count() is 3, so the first section goes
    // in at index 2 and the stretch moves to 3; the next section goes in at 3, keeping call order.
    layout_->insertWidget(layout_->count() - 1, section);
    return section;
}

void EditorFormWidget::addWidget(QWidget* widget) {
    widget->setParent(content_);
    layout_->insertWidget(layout_->count() - 1, widget);
}

// No key and a key whose text is empty both hide the line.
void EditorFormWidget::setError(const std::optional<std::string>& key) {
    const QString text = key ? localized(*key) : QString();
    if (error_->text() != text) error_->setText(text);
    error_->setVisible(!text.isEmpty());
}

QString EditorFormWidget::errorText() const { return error_->isVisibleTo(this) ? error_->text() : QString(); }

void EditorFormWidget::setToolbarWidget(QWidget* widget) {
    if (!widget) return;
    titleLine_->addWidget(widget, 0, Qt::AlignTop);
}

void EditorFormWidget::setTitle(const QString& title, const QString& subtitle) {
    if (title_->text() != title) title_->setText(title);
    if (subtitle_->text() != subtitle) subtitle_->setText(subtitle);
    subtitle_->setVisible(!subtitle.isEmpty());
}

QString EditorFormWidget::titleText() const { return title_->text(); }
QString EditorFormWidget::subtitleText() const { return subtitle_->isVisibleTo(this) ? subtitle_->text() : QString(); }

// ---- choice row ----------------------------------------------------------------------------------

ChoiceRowWidget::ChoiceRowWidget(QWidget* parent)
    : QWidget(parent), title_(new QLabel(this)), hint_(captionLabel(QString(), this)), check_(new QLabel(this)) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(title_);
    texts->addWidget(hint_);
    layout->addLayout(texts, 1);
    trailing_ = new QHBoxLayout;
    trailing_->setSpacing(6);
    layout->addLayout(trailing_);
    check_->setPixmap(QtSymbolIcons::icon("checkmark").pixmap(16, 16));
    // Slightly wider than the 16 pixel mark. The width is taken only while the mark is visible,
    // since a hidden widget gets no room in the layout.
    check_->setFixedWidth(18);
    layout->addWidget(check_);
    check_->setVisible(false);
    hint_->hide();
}

void ChoiceRowWidget::setTexts(const QString& title, const QString& hint) {
    if (title_->text() != title) title_->setText(title);
    if (hint_->text() != hint) hint_->setText(hint);
    hint_->setVisible(!hint.isEmpty());
    updateAccessibility();
}

void ChoiceRowWidget::setChecked(bool checked) {
    if (checked_ == checked) return;
    checked_ = checked;
    check_->setVisible(checked);
    // The early return above skips this for an unchanged state, so the "selected" property is
    // first written by setTexts() or by a real change.
    updateAccessibility();
}

void ChoiceRowWidget::addTrailing(QWidget* widget) {
    widget->setParent(this);
    trailing_->addWidget(widget);
}

QString ChoiceRowWidget::title() const { return title_->text(); }
QString ChoiceRowWidget::hint() const { return hint_->text(); }

void ChoiceRowWidget::updateAccessibility() {
    setAccessibleName(title_->text());
    setAccessibleDescription(hint_->text());
    setProperty("selected", checked_);
}

// The release position decides, so pressing on the row and dragging off it before letting go
// cancels the click. The handler runs before the base class call on this same row, so it must not
// delete the row directly; FormSectionWidget::clearRows() is fine, as it defers deletion.
void ChoiceRowWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && isEnabled() && onActivated)
        onActivated();
    QWidget::mouseReleaseEvent(event);
}

void ChoiceRowWidget::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isEnabled()) {
        if (onActivated) onActivated();
        // The key is consumed even when no handler is set, so Return does not travel on to a
        // parent widget.
        return;
    }
    QWidget::keyPressEvent(event);
}

// Passes the row's state on to both texts explicitly. It has to run for enabling too, because Qt
// does not re-enable a child that was disabled by its own setEnabled(false) when the parent comes
// back.
void ChoiceRowWidget::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        title_->setEnabled(isEnabled());
        hint_->setEnabled(isEnabled());
    }
    QWidget::changeEvent(event);
}

// ---- rule row ------------------------------------------------------------------------------------

RuleRowWidget::RuleRowWidget(const Content& content, QWidget* parent) : QWidget(parent), title_(new QLabel(this)) {
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    title_->setText(content.title);
    // Rule text is shown literally; with the default format, a title that looks like markup would
    // be rendered as rich text.
    title_->setTextFormat(Qt::PlainText);
    title_->setToolTip(content.title);
    QFont font = title_->font();
    font.setStrikeOut(content.struckThrough);
    title_->setFont(font);
    texts->addWidget(title_);
    auto* detailLine = new QHBoxLayout;
    detailLine->setSpacing(6);
    for (const Detail& detail : content.details) {
        QLabel* label = captionLabel(QString(), this);
        label->setWordWrap(false);
        label->setTextFormat(Qt::PlainText);
        // Cut to 260 pixels, measured with the caption's already reduced font. detailTexts()
        // therefore returns the shortened text, while the accessible name below uses the full one.
        label->setText(label->fontMetrics().elidedText(detail.text, Qt::ElideRight, 260));
        // Must follow captionLabel(), whose grey role it replaces; a detail without a colour stays
        // grey.
        if (detail.color) setLabelColor(label, *detail.color);
        details_.push_back(label);
        detailLine->addWidget(label);
    }
    detailLine->addStretch(1);
    texts->addLayout(detailLine);
    layout->addLayout(texts, 1);
    auto* badge = new SourceBadgeWidget(content.badge, this);
    layout->addWidget(badge, 0, Qt::AlignVCenter);
    if (content.chip) {
        auto* chip = new StatusChipWidget(this);
        chip->setChip(content.chip->first, content.chip->second);
        layout->addWidget(chip, 0, Qt::AlignVCenter);
    }
    if (!content.removeLabel.isEmpty()) {
        remove_ = new QToolButton(this);
        remove_->setIcon(QtSymbolIcons::icon("minus.circle"));
        remove_->setAutoRaise(true);
        remove_->setAccessibleName(content.removeLabel);
        remove_->setToolTip(content.removeLabel);
        // onRemove is read at click time because the owner can set it only after this constructor
        // has returned.
        connect(remove_, &QToolButton::clicked, this, [this] {
            if (onRemove) onRemove();
        });
        layout->addWidget(remove_, 0, Qt::AlignVCenter);
    }
    if (content.dimmed) {
        // The effect covers the whole row, badge and buttons included, and the row owns it.
        auto* effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.6);
        setGraphicsEffect(effect);
    }
    // Joins title, details and badge into one phrase: title "A" with details "B" and "C" is read
    // as "A, B, C" followed by the badge's title.
    QStringList spoken{content.title};
    for (const Detail& d : content.details) spoken << d.text;
    spoken << localized(title(content.badge));
    setAccessibleName(spoken.join(QStringLiteral(", ")));
    setAccessibleDescription(content.hint);
    // onOpen is still empty during construction, so the hint stands in for it here. An owner that
    // sets onOpen should also give a hint, or the row opens without showing the hand cursor.
    if (!content.hint.isEmpty()) setCursor(Qt::PointingHandCursor);
}

QString RuleRowWidget::titleText() const { return title_->text(); }

QStringList RuleRowWidget::detailTexts() const {
    QStringList out;
    for (QLabel* label : details_) out << label->text();
    return out;
}

void RuleRowWidget::mouseReleaseEvent(QMouseEvent* event) {
    // As in ChoiceRowWidget, a release outside the row does nothing, and onOpen must leave the row
    // alive for the base call that follows.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onOpen) onOpen();
    QWidget::mouseReleaseEvent(event);
}

void RuleRowWidget::keyPressEvent(QKeyEvent* event) {
    // Unlike a choice row, a row without onOpen lets these keys through to the base class, and so
    // on to its parents.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && onOpen) {
        onOpen();
        return;
    }
    QWidget::keyPressEvent(event);
}

void RuleRowWidget::contextMenuEvent(QContextMenuEvent* event) {
    if (!fillMenu) return;
    // popup() returns at once, so the menu cannot live on the stack; it deletes itself when it
    // closes.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillMenu(*menu);
    // An empty menu is never shown and so never closes, which means WA_DeleteOnClose would not
    // free it before the row goes.
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->popup(event->globalPos());
}

}  // namespace harrowmet
