/*
 * Draws the ask prompt from its model and sends clicks, keys and scope choices back to it. The
 * constructor builds the fixed widgets once; `refresh` then fills them and rebuilds the detail
 * rows and radio buttons only when their content differs. Changes of the model do not redraw at
 * once but schedule one `refresh` for the next turn of the event loop. In between, the screen can
 * still show the previous ask, so `drawnId_` and the checked radio button record what the person
 * actually sees, and answers are made from these instead of the model's current state.
 */
#include "Features/Activity/AskPromptView.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "Features/Activity/MiddleElidedLabelWidget.h"
#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace {

// Offset between a scope's number and its button id. The click handler and the lookup in `refresh`
// use the scope's number directly as the id, so this has to stay 0 as long as they do.
constexpr int scopeRole = 0;

// Plain text is set explicitly because a QLabel otherwise detects rich text by itself, and a name
// containing tags would then be rendered as markup.
QLabel* promptLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Scales from the widget's present font, so a second call multiplies again: 0.85 twice gives about
// 0.72. The font needs a point size; Qt reports -1 for one set in pixels.
void scaleFont(QWidget* widget, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    widget->setFont(font);
}

// Taking an item out of a layout does not delete its widget, and neither does deleting an inner
// layout, hence the recursion before `delete item`. The widgets go by `deleteLater` and so still
// exist until control returns to the event loop.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        if (QLayout* inner = item->layout()) clearLayout(inner);
        delete item;
    }
}

}  // namespace

AskPromptView::AskPromptView(AskPromptModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      icon_(new QLabel(this)),
      title_(promptLabel(this)),
      appName_(new MiddleElidedLabelWidget(this)),
      origin_(promptLabel(this)),
      details_(new QWidget(this)),
      countdown_(promptLabel(this)),
      suggestionArea_(new QWidget(this)),
      rememberBox_(new QWidget(this)),
      remember_(new QButtonGroup(this)),
      queued_(promptLabel(this)),
      block_(new QPushButton(this)),
      allow_(new QPushButton(this)),
      ticker_(new QTimer(this)) {
    setObjectName(QStringLiteral("askPrompt"));
    setAutoFillBackground(true);
    setFixedWidth(440);
    setMinimumHeight(300);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    icon_->setFixedSize(40, 40);
    header->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    scaleFont(title_, 1.1, QFont::DemiBold);
    title_->setWordWrap(true);
    names->addWidget(title_);
    appName_->setForegroundRole(QPalette::PlaceholderText);
    names->addWidget(appName_);
    scaleFont(origin_, 0.85);
    origin_->setForegroundRole(QPalette::PlaceholderText);
    origin_->setWordWrap(true);
    names->addWidget(origin_);
    header->addLayout(names, 1);
    layout->addLayout(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);

    auto* detailsColumn = new QVBoxLayout;
    detailsColumn->setSpacing(6);
    auto* grid = new QGridLayout(details_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    detailsColumn->addWidget(details_);
    auto* countdownRow = new QHBoxLayout;
    countdownRow->setSpacing(4);
    auto* remaining = promptLabel(this);
    remaining->setObjectName(QStringLiteral("remainingLabel"));
    remaining->setText(localized("ask.timeout.remaining"));
    scaleFont(remaining, 0.85);
    remaining->setForegroundRole(QPalette::PlaceholderText);
    // Digits of equal width keep the count-down from shifting as it ticks. The size is copied from
    // the neighbouring label, so that label must be scaled first.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(remaining->font().pointSizeF());
    countdown_->setFont(digits);
    countdown_->setForegroundRole(QPalette::PlaceholderText);
    countdownRow->addWidget(remaining);
    countdownRow->addWidget(countdown_);
    countdownRow->addStretch(1);
    detailsColumn->addLayout(countdownRow);
    layout->addLayout(detailsColumn);

    // The suggestion area: a button, or the suggestion with its chip and the detail button.
    auto* suggestion = new QVBoxLayout(suggestionArea_);
    suggestion->setContentsMargins(0, 0, 0, 0);
    suggestion->setSpacing(4);
    suggestButton_ = new QPushButton(suggestionArea_);
    suggestButton_->setFlat(true);
    suggestButton_->setIcon(QtSymbolIcons::icon("sparkles"));
    // Without focus on the button, Escape and Return keep going to the panel after a click here.
    suggestButton_->setFocusPolicy(Qt::NoFocus);
    suggestion->addWidget(suggestButton_, 0, Qt::AlignLeft);
    auto* captionRow = new QHBoxLayout;
    suggestionCaption_ = promptLabel(suggestionArea_);
    scaleFont(suggestionCaption_, 0.85, QFont::Medium);
    suggestionChip_ = new StatusChipWidget(suggestionArea_);
    captionRow->addWidget(suggestionCaption_);
    captionRow->addWidget(suggestionChip_);
    captionRow->addStretch(1);
    suggestion->addLayout(captionRow);
    suggestionText_ = new QPlainTextEdit(suggestionArea_);
    suggestionText_->setReadOnly(true);
    suggestionText_->setMaximumHeight(120);
    suggestionText_->setFrameShape(QFrame::NoFrame);
    suggestion->addWidget(suggestionText_);
    auto* busy = new QProgressBar(suggestionArea_);
    // An empty range makes the bar a busy indicator without a percentage.
    busy->setRange(0, 0);
    busy->setMaximumWidth(80);
    busy->setMaximumHeight(8);
    busy->setTextVisible(false);
    suggestionBusy_ = busy;
    suggestion->addWidget(busy, 0, Qt::AlignLeft);
    detailButton_ = new QPushButton(suggestionArea_);
    detailButton_->setFlat(true);
    detailButton_->setFocusPolicy(Qt::NoFocus);
    scaleFont(detailButton_, 0.85);
    suggestion->addWidget(detailButton_, 0, Qt::AlignLeft);
    layout->addWidget(suggestionArea_);
    connect(suggestButton_, &QPushButton::clicked, this, [this] { model_.requestSuggestion(AskAssistant::Depth::concise); });
    connect(detailButton_, &QPushButton::clicked, this, [this] { model_.requestSuggestion(AskAssistant::Depth::detailed); });

    auto* rememberLayout = new QVBoxLayout(rememberBox_);
    rememberLayout->setContentsMargins(0, 0, 0, 0);
    rememberLayout->setSpacing(4);
    layout->addWidget(rememberBox_);
    // `idClicked` comes from a click, not from `setChecked`, so `refresh` can select the model's
    // scope without this handler writing it back. Choosing a scope also counts as a press on the
    // ask.
    connect(remember_, &QButtonGroup::idClicked, this, [this](int id) {
        pressed();
        model_.setScope(static_cast<RememberScope>(id));
    });

    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    scaleFont(queued_, 0.85);
    queued_->setForegroundRole(QPalette::PlaceholderText);
    buttons->addWidget(queued_);
    buttons->addStretch(1);
    block_->setText(localized("ask.block"));
    allow_->setText(localized("ask.allow"));
    // Keys go to the panel itself: Escape blocks, Return allows, whatever was clicked last.
    setFocusPolicy(Qt::StrongFocus);
    block_->setFocusPolicy(Qt::NoFocus);
    allow_->setFocusPolicy(Qt::NoFocus);
    block_->setAutoDefault(false);
    allow_->setAutoDefault(false);
    buttons->addWidget(block_);
    buttons->addWidget(allow_);
    layout->addLayout(buttons);
    // These children handle mouse presses themselves, so the panel's own `mousePressEvent` would
    // miss them. For the text field the viewport is watched, because that is the widget which
    // receives the mouse events of a scroll area.
    for (QWidget* button : {static_cast<QWidget*>(block_), static_cast<QWidget*>(allow_), static_cast<QWidget*>(suggestButton_),
                            static_cast<QWidget*>(detailButton_), suggestionText_->viewport()})
        watchPresses(button);
    connect(block_, &QPushButton::clicked, this, [this] { answer(NetworkVerdict::block); });
    connect(allow_, &QPushButton::clicked, this, [this] { answer(NetworkVerdict::allow); });

    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, [this] { updateCountdown(); });
    ticker_->start();

    // Connected before the first draw; the direct `refresh` then shows the content the model
    // already has without waiting for a change.
    changed_ = model_.changed.connect([this] { scheduleRefresh(); });
    refresh();
}

AskPromptView::~AskPromptView() = default;

QString AskPromptView::titleText() const { return title_->text(); }

// Several changes in one turn end in one redraw: when a hidden panel appears for a new ask,
// `queueChanged` and `panelShown` both emit. With `this` as its context the pending call is
// dropped if the view is destroyed first.
void AskPromptView::scheduleRefresh() {
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void AskPromptView::refresh() {
    // Cleared first, so that a change emitted while drawing schedules another pass and is not
    // lost.
    isRefreshScheduled_ = false;
    const std::optional<AskPromptContent>& content = model_.content();
    if (!content) {
        // With no id drawn, clicks and keys find nothing to answer. `drawnContent_` is kept, so
        // the next ask is compared with what the widgets still hold.
        drawnId_.reset();
        block_->setEnabled(false);
        allow_->setEnabled(false);
        return;
    }
    if (!drawnContent_ || *drawnContent_ != *content) {
        title_->setText(localized(content->titleKey));
        appName_->setFullText(QString::fromStdString(content->appName));
        // Hidden while the origin is looked up; a program not from a package is said in orange.
        origin_->setVisible(content->origin.has_value());
        origin_->setText(content->origin ? localized(*content->origin) : QString());
        // Starts from the parent's palette, not the label's own, so the orange of an earlier ask
        // does not carry over to the next one.
        QPalette palette = origin_->parentWidget()->palette();
        if (content->isOutsidePackage) palette.setColor(QPalette::WindowText, qColor(Palette::orange, palette));
        origin_->setPalette(palette);
        origin_->setForegroundRole(content->isOutsidePackage ? QPalette::WindowText : QPalette::PlaceholderText);
        const QIcon generic = QtSymbolIcons::icon("app");
        const QIcon icon = content->iconName.empty() ? generic
                                                     : QIcon::fromTheme(QString::fromStdString(content->iconName), generic);
        icon_->setPixmap(icon.pixmap(40, 40));
        if (!drawnContent_ || drawnContent_->rows != content->rows) rebuildDetails(*content);
        // A new ask gets new radio buttons even when its options are the same, so no checked state
        // is inherited from the previous ask.
        if (!drawnContent_ || drawnContent_->rememberOptions != content->rememberOptions ||
            drawnContent_->id != content->id)
            rebuildRemember(*content);
        queued_->setVisible(content->queuedCaption.has_value());
        if (content->queuedCaption) queued_->setText(localized(*content->queuedCaption));
        drawnContent_ = *content;
    }
    // Set only after the texts above are drawn: from here on an answer names this ask.
    drawnId_ = content->id;
    // The radio group follows the model's scope (reset per ask).
    if (QAbstractButton* button = remember_->button(static_cast<int>(model_.scope())); button && !button->isChecked())
        button->setChecked(true);
    rememberBox_->setVisible(!content->rememberOptions.empty());
    // The buttons stay disabled during the arming interval. The model emits `changed` when it
    // ends, and that redraw enables them.
    const bool armed = model_.isArmed();
    block_->setEnabled(armed);
    allow_->setEnabled(armed);
    refreshSuggestion();
    updateCountdown();
}

void AskPromptView::rebuildDetails(const AskPromptContent& content) {
    // The cast relies on the constructor, which gives `details_` a QGridLayout.
    auto* grid = static_cast<QGridLayout*>(details_->layout());
    clearLayout(grid);
    int row = 0;
    for (const AskDetailRow& detail : content.rows) {
        auto* label = promptLabel(details_);
        label->setText(localized(detail.labelKey));
        label->setForegroundRole(QPalette::PlaceholderText);
        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignTop);
        QString value;
        if (!detail.listKeys.empty()) {
            QStringList names;
            for (const std::string& key : detail.listKeys) names << localized(key);
            value = QLocale().createSeparatedList(names);
        } else {
            value = localized(detail.value);
        }
        if (detail.elidesMiddle) {
            // A long path keeps its beginning and its file name readable when the middle is left
            // out; the other values wrap instead.
            auto* elided = new MiddleElidedLabelWidget(details_);
            elided->setFullText(value);
            grid->addWidget(elided, row, 1);
        } else {
            auto* plain = promptLabel(details_);
            plain->setText(value);
            plain->setWordWrap(true);
            grid->addWidget(plain, row, 1);
        }
        ++row;
    }
}

void AskPromptView::rebuildRemember(const AskPromptContent& content) {
    // The old buttons leave the group at once because `deleteLater` keeps them alive for a while.
    // Otherwise the lookup by id in `refresh` could find an old button with the same scope.
    // `buttons()` returns a list of its own, so removing during the loop is fine.
    for (QAbstractButton* button : remember_->buttons()) {
        remember_->removeButton(button);
        button->deleteLater();
    }
    QLayout* layout = rememberBox_->layout();
    clearLayout(layout);
    if (content.rememberOptions.empty()) return;
    auto* caption = promptLabel(rememberBox_);
    caption->setText(localized("ask.remember"));
    layout->addWidget(caption);
    for (const RememberOption& option : content.rememberOptions) {
        auto* radio = new QRadioButton(localized(option.key), rememberBox_);
        radio->setFocusPolicy(Qt::NoFocus);
        watchPresses(radio);
        remember_->addButton(radio, static_cast<int>(option.scope) + scopeRole);
        layout->addWidget(radio);
    }
}

// The area moves through a few states: only the ask button; that button disabled with the thinking
// text during the first request; then caption, text and perhaps a chip. A request for more detail
// leaves the earlier text in place and shows the busy bar, and once the detailed form has been
// requested its button stays hidden.
void AskPromptView::refreshSuggestion() {
    const bool shows = model_.showsSuggestionArea();
    suggestionArea_->setVisible(shows);
    if (!shows) return;
    const bool suggesting = model_.isSuggesting();
    const std::optional<LocalizedText>& text = model_.suggestion();
    suggestButton_->setVisible(!text);
    suggestButton_->setText(localized(suggesting ? "ai.insight.thinking" : "ask.suggestion.ask"));
    suggestButton_->setEnabled(!suggesting);
    suggestionCaption_->setVisible(text.has_value());
    suggestionText_->setVisible(text.has_value());
    const auto chip = model_.suggestionChip();
    suggestionChip_->setVisible(chip.has_value());
    if (chip) suggestionChip_->setChip(LocalizedText(chip->first), chip->second);
    if (text) {
        suggestionCaption_->setText(localized("ask.suggestion"));
        const QString plain = localized(*text);
        // Setting the text again would reset cursor, selection and scroll position, so an
        // unchanged text is left alone while other parts redraw.
        if (suggestionText_->toPlainText() != plain) suggestionText_->setPlainText(plain);
    }
    suggestionBusy_->setVisible(text && suggesting);
    detailButton_->setVisible(text && !suggesting && !model_.isSuggestionDetailed());
    detailButton_->setText(localized("ai.insight.detail"));
}

void AskPromptView::updateCountdown() {
    if (!drawnContent_) return;
    // The remaining time is worked out anew from the wall clock on each call, so late or missed
    // ticks do not add up to an error.
    countdown_->setText(QString::fromStdString(AskPromptTexts::countdown(model_.currentDate(), drawnContent_->expiresAt)));
    // Input is taken once the arming interval has passed; the model says so with a change.
}

// Reads the radio button on screen, not the model's scope, which may already have been reset for a
// next ask that is not drawn yet. `checkedId` is -1 when nothing is checked, and that counts as a
// single use, as does a prompt without options.
RememberScope AskPromptView::drawnScope() const {
    if (!rememberBox_->isVisible() && remember_->buttons().isEmpty()) return RememberScope::onlyThisTime;
    const int id = remember_->checkedId();
    return id < 0 ? RememberScope::onlyThisTime : static_cast<RememberScope>(id - scopeRole);
}

void AskPromptView::answer(NetworkVerdict verdict) {
    if (!drawnId_) return;
    model_.answer(verdict, *drawnId_, drawnScope());
}

// Return is the main key and Enter the one on the keypad; both allow. Other keys go to the base
// class.
void AskPromptView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape: answerByKey(NetworkVerdict::block); return;
        case Qt::Key_Return:
        case Qt::Key_Enter: answerByKey(NetworkVerdict::allow); return;
        default: QWidget::keyPressEvent(event);
    }
}

void AskPromptView::answerByKey(NetworkVerdict verdict) {
    if (!drawnId_) return;
    model_.answerByKey(verdict, *drawnId_, drawnScope());
}

// Reports the ask that was drawn, so the model can ignore a press that was meant for an ask no
// longer in front.
void AskPromptView::pressed() {
    if (drawnId_) model_.interacted(*drawnId_);
}

// Qt drops the filter when the watched widget is destroyed, so replaced radio buttons need no
// removal here.
void AskPromptView::watchPresses(QWidget* widget) { widget->installEventFilter(this); }

bool AskPromptView::eventFilter(QObject* watched, QEvent* event) {
    // Buttons take their presses; the panel still learns that the person is on it.
    if (event->type() == QEvent::MouseButtonPress) pressed();
    // The event is passed on unhandled, so the button still gets its press; returning true would
    // swallow the click. The press is thus reported before the click that follows on release.
    return QWidget::eventFilter(watched, event);
}

void AskPromptView::mousePressEvent(QMouseEvent* event) {
    pressed();
    // Only the left button drags, and only when the panel is a window of its own; embedded in a
    // parent it must not move itself.
    if (event->button() != Qt::LeftButton || !isWindow()) return QWidget::mousePressEvent(event);
    // On Wayland only the compositor can move a window; elsewhere the window follows the pointer.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && windowHandle() &&
        windowHandle()->startSystemMove())
        return;
    // The distance from the window's corner to the pointer stays constant during a drag. A press
    // at (500, 300) with the corner at (400, 250) stores (100, 50); moving to (520, 330) then puts
    // the window at (420, 280). A move by the system returns earlier and leaves the offset unset.
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
}

void AskPromptView::mouseMoveEvent(QMouseEvent* event) {
    // The button state is tested as well, so a leftover offset does not drag the window when a
    // release never arrived.
    if (!dragOffset_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    move(event->globalPosition().toPoint() - *dragOffset_);
    event->accept();
}

void AskPromptView::mouseReleaseEvent(QMouseEvent* event) {
    dragOffset_.reset();
    QWidget::mouseReleaseEvent(event);
}

void AskPromptView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!isWindow()) return;
    // Without decorations the panel draws its own edge.
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    // With a one-pixel pen `drawRect` puts the right and bottom lines one pixel beyond the
    // rectangle. At a width of 440 the adjusted edge falls on column 439, the last visible one.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace harrowmet
