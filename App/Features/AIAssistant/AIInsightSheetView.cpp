/*
 * Shows the insight sheet and the prompt editor as dialogs, each owning its model. Clicks call the
 * model, the model emits changed, and refresh() copies the model's state into the widgets. The
 * first showEvent calls the model's appear(), which starts the automatic run in one dialog and
 * loads the draft in the other. Both dialogs delete themselves on close, and their models go with
 * them. Text boxes are rewritten only when their text differs, so a refresh does not disturb
 * reading or typing.
 */
#include "Features/AIAssistant/AIInsightSheetView.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {

namespace {

// The close button is made by the caller and moves into this line, because adding it to the layout
// gives it a new parent. The title takes all spare width, which pushes the button to the far edge.
QWidget* headerLine(const QString& title, std::string_view symbol, QPushButton* close, QWidget* parent) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(line);
    icon->setPixmap(QtSymbolIcons::icon(symbol).pixmap(18, 18));
    layout->addWidget(icon);
    auto* text = new QLabel(title, line);
    QFont headline = text->font();
    headline.setWeight(QFont::DemiBold);
    // Scaled from the current font rather than fixed, so it follows the system setting: 10 points
    // become 11.
    headline.setPointSizeF(headline.pointSizeF() * 1.1);
    text->setFont(headline);
    layout->addWidget(text, 1);
    layout->addWidget(close);
    return line;
}

// Gives only the closed look. Each caller turns the arrow and shows or hides the content itself.
QToolButton* disclosure(const QString& text, QWidget* parent) {
    auto* toggle = new QToolButton(parent);
    toggle->setText(text);
    toggle->setCheckable(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setAutoRaise(true);
    return toggle;
}

QFont smallMonospace() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Also relative to the system font: 10 points become 9.
    font.setPointSizeF(font.pointSizeF() * 0.9);
    return font;
}

QWidget* progressLine(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    // This stretch and the one at the end share the spare width, which keeps the bar and its label
    // centred.
    layout->addStretch(1);
    auto* bar = new QProgressBar(box);
    bar->setRange(0, 0);  // busy
    bar->setTextVisible(false);
    bar->setFixedSize(80, 8);
    layout->addWidget(bar);
    layout->addWidget(new QLabel(localized("ai.insight.thinking"), box));
    layout->addStretch(1);
    return box;
}

}  // namespace

AIInsightSheetView::AIInsightSheetView(AIAssistantService& service, AIAssistantStore& store, AIContext context,
                                       std::string titleKey, Executor& main, std::function<void()> onConfigure,
                                       NavigationRouter* router, QWidget* parent)
    : QDialog(parent), model_(service, store, std::move(context), std::move(titleKey), main, std::move(onConfigure), router) {
    // Closing deletes the dialog and so its model, which ends a run in progress. Code that keeps a
    // pointer to the sheet needs one that notices deletion, such as QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(localized(model_.titleKey()));
    // Opens at its usual size; its texts in either language set how small it may get, and a long
    // answer may be read larger.
    resize(560, 460);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    close_ = new QPushButton(localized("action.close"), this);
    // Push buttons in a QDialog are auto-default unless told otherwise, so Return could press this
    // one. Turning it off here and on the flat buttons leaves Return to the ask and copy buttons.
    close_->setAutoDefault(false);
    layout->addWidget(headerLine(localized(model_.titleKey()), "sparkles", close_, this));
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);

    promptToggle_ = disclosure(localized("ai.insight.whatIsSent"), this);
    layout->addWidget(promptToggle_);
    prompt_ = new QPlainTextEdit(this);
    prompt_->setReadOnly(true);
    prompt_->setFont(smallMonospace());
    prompt_->setMaximumHeight(180);
    prompt_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    prompt_->setVisible(false);
    layout->addWidget(prompt_);
    // Uses clicked, not toggled: refresh() calls setChecked(), which can emit toggled but never
    // clicked. With toggled, a refresh could flip the model again.
    connect(promptToggle_, &QToolButton::clicked, this, [this] { model_.toggleShowsPrompt(); });

    // The answer, with its small progress line or its detail button under it.
    answerBox_ = new QWidget(this);
    auto* answerLayout = new QVBoxLayout(answerBox_);
    answerLayout->setContentsMargins(0, 0, 0, 0);
    answer_ = new QPlainTextEdit(answerBox_);
    answer_->setReadOnly(true);
    answer_->setMinimumHeight(160);
    answerLayout->addWidget(answer_, 1);
    smallProgress_ = progressLine(answerBox_);
    answerLayout->addWidget(smallProgress_);
    detail_ = new QPushButton(localized("ai.insight.detail"), answerBox_);
    detail_->setFlat(true);
    detail_->setAutoDefault(false);
    answerLayout->addWidget(detail_, 0, Qt::AlignLeft);
    // The detailed answer takes the place of the concise one when it arrives. Until then the
    // concise text stays, with the small progress line under it.
    connect(detail_, &QPushButton::clicked, this, [this] { model_.run(AIPromptBuilder::ResponseDepth::detailed); });
    layout->addWidget(answerBox_, 1);

    bigProgress_ = progressLine(this);
    bigProgress_->setMinimumHeight(160);
    layout->addWidget(bigProgress_, 1);

    waiting_ = new QWidget(this);
    waiting_->setMinimumHeight(160);
    auto* waitingLayout = new QVBoxLayout(waiting_);
    waitingLayout->setSpacing(6);
    waitingLayout->addStretch(1);
    waitingText_ = new QLabel(waiting_);
    waitingText_->setWordWrap(true);
    waitingText_->setAlignment(Qt::AlignCenter);
    waitingText_->setForegroundRole(QPalette::PlaceholderText);
    waitingLayout->addWidget(waitingText_);
    configure_ = new QPushButton(localized("ai.insight.configure"), waiting_);
    configure_->setFlat(true);
    configure_->setAutoDefault(false);
    configure_->setCursor(Qt::PointingHandCursor);
    QPalette link = configure_->palette();
    // Gives the flat button the palette's link colour, so it reads as a link in light and dark
    // themes alike.
    link.setColor(QPalette::ButtonText, link.color(QPalette::Link));
    configure_->setPalette(link);
    waitingLayout->addWidget(configure_, 0, Qt::AlignHCenter);
    waitingLayout->addStretch(1);
    layout->addWidget(waiting_, 1);
    connect(configure_, &QPushButton::clicked, this, [this] { model_.configure(); });

    errorLine_ = new QWidget(this);
    auto* errorLayout = new QHBoxLayout(errorLine_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    auto* warning = new QLabel(errorLine_);
    warning->setPixmap(QtSymbolIcons::icon("exclamationmark.triangle").pixmap(14, 14));
    errorLayout->addWidget(warning);
    error_ = new QLabel(errorLine_);
    error_->setWordWrap(true);
    setLabelColor(error_, Palette::orange);
    errorLayout->addWidget(error_, 1);
    layout->addWidget(errorLine_);

    auto* bottom = new QHBoxLayout;
    copy_ = new QPushButton(this);
    bottom->addWidget(copy_);
    bottom->addStretch(1);
    ask_ = new QPushButton(QtSymbolIcons::icon("sparkles"), localized("ai.insight.ask"), this);
    bottom->addWidget(ask_);
    layout->addLayout(bottom);
    // The model chooses the text and this function only delivers it, which keeps the model free of
    // Qt and lets another function stand in for the clipboard.
    connect(copy_, &QPushButton::clicked, this, [this] {
        model_.copyPrompt([](const std::string& text) {
            QClipboard* clipboard = QGuiApplication::clipboard();
            clipboard->clear();
            clipboard->setText(QString::fromStdString(text));
        });
    });
    connect(ask_, &QPushButton::clicked, this, [this] { model_.run(AIPromptBuilder::ResponseDepth::concise); });

    // The configure action without a callback of its own closes the sheet.
    model_.dismiss = [this] { close(); };
    // Connected only after every widget exists, because refresh() uses nearly all of them without
    // a null check.
    changed_ = model_.changed.connect([this] { refresh(); });
    // No signal has been emitted yet, so without this call the answer, both progress lines, the
    // waiting text and the error line would all show together.
    refresh();
}

// The callback captures this view, so it is dropped before the members are torn down.
AIInsightSheetView::~AIInsightSheetView() { model_.dismiss = nullptr; }

void AIInsightSheetView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can be shown more than once, for instance after being hidden. Without this flag,
    // showing it again after a failed first run would ask the provider again, since there is still
    // no answer.
    if (hasAppeared_) return;
    hasAppeared_ = true;
    model_.appear();
}

// Sets every changing part from the model on each call, so it may run at any time and any number
// of times without depending on what changed.
void AIInsightSheetView::refresh() {
    const bool canCall = model_.canCallProvider();
    const AIInsightSheetModel::AnswerState state = model_.answerState();
    const bool answered = state == AIInsightSheetModel::AnswerState::answered ||
                          state == AIInsightSheetModel::AnswerState::answeredRunning;

    promptToggle_->setChecked(model_.showsPrompt());
    promptToggle_->setArrowType(model_.showsPrompt() ? Qt::DownArrow : Qt::RightArrow);
    if (model_.showsPrompt()) {
        // The text shown is the text the copy button copies.
        const QString text = QString::fromStdString(model_.promptText());
        // Setting the text resets the cursor, selection and scroll position, so an unchanged
        // prompt is left alone. It is built only while shown, which spares the work on other
        // refreshes.
        if (prompt_->toPlainText() != text) prompt_->setPlainText(text);
    }
    prompt_->setVisible(model_.showsPrompt());

    // The answer box, the large progress line and the waiting text share one place, and each
    // answer state shows exactly one of them. A detailed run over a concise answer, for example,
    // is answeredRunning: the box stays, the small progress line shows and the detail button
    // hides.
    answerBox_->setVisible(answered);
    if (answered) {
        const QString text = QString::fromStdString(model_.response().value_or(""));
        if (answer_->toPlainText() != text) answer_->setPlainText(text);
    }
    smallProgress_->setVisible(state == AIInsightSheetModel::AnswerState::answeredRunning);
    detail_->setVisible(model_.showsDetailButton());
    bigProgress_->setVisible(state == AIInsightSheetModel::AnswerState::running);
    waiting_->setVisible(state == AIInsightSheetModel::AnswerState::waiting);
    waitingText_->setText(localized(model_.waitingTextKey()));
    configure_->setVisible(model_.showsConfigure());

    // Independent of the answer state: when a second run fails, the error shows below the earlier
    // answer instead of replacing it.
    errorLine_->setVisible(model_.errorKey().has_value());
    error_->setText(model_.errorKey() ? localized(*model_.errorKey()) : QString());

    copy_->setText(localized(model_.copyLabelKey()));
    // Hidden when no provider can be called, but only disabled during a run, so the bottom row
    // does not shift while waiting.
    ask_->setVisible(model_.showsAsk());
    ask_->setEnabled(model_.isAskEnabled());
    // The prominent button answers Return: asking when a provider can be called, else copying.
    ask_->setDefault(canCall);
    ask_->setAutoDefault(canCall);
    copy_->setDefault(!canCall);
    copy_->setAutoDefault(!canCall);
}

// isVisibleTo(this) asks whether the part would show if the dialog did, so these readers also work
// before the dialog is on screen. Text left in a hidden part counts as empty.
QString AIInsightSheetView::answerText() const { return answerBox_->isVisibleTo(this) ? answer_->toPlainText() : QString(); }
QString AIInsightSheetView::promptText() const { return prompt_->isVisibleTo(this) ? prompt_->toPlainText() : QString(); }
QString AIInsightSheetView::errorText() const { return errorLine_->isVisibleTo(this) ? error_->text() : QString(); }
QString AIInsightSheetView::waitingText() const { return waiting_->isVisibleTo(this) ? waitingText_->text() : QString(); }
bool AIInsightSheetView::showsProgress() const {
    return bigProgress_->isVisibleTo(this) || (answerBox_->isVisibleTo(this) && smallProgress_->isVisibleTo(this));
}

// ---- prompt editor -----------------------------------------------------------------------------------------

PromptEditorView::PromptEditorView(AIAssistantStore& store, Executor& main, QWidget* parent)
    : QDialog(parent), model_(store, main) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(localized("ai.prompt.editor.title"));
    // Opens at its usual size; its texts in either language set how small it may get.
    resize(560, 460);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    close_ = new QPushButton(localized("action.close"), this);
    close_->setAutoDefault(false);
    layout->addWidget(headerLine(localized("ai.prompt.editor.title"), "slider.horizontal.3", close_, this));
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);

    auto* subtitle = new QLabel(localized("ai.prompt.editor.subtitle"), this);
    subtitle->setWordWrap(true);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(subtitle);

    editor_ = new QPlainTextEdit(this);
    editor_->setMinimumHeight(180);
    // Tab moves on to the next control instead of typing a tab character, so the keyboard can
    // leave the editor.
    editor_->setTabChangesFocus(true);
    editor_->setAccessibleName(localized("ai.prompt.editor.title"));
    layout->addWidget(editor_, 1);
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        // User edits go straight into the draft, so it is current whenever the sheet closes. Text
        // written by refresh() is not copied back, which keeps the draft exactly as the store gave
        // it and lets close() find the two equal.
        if (!isRefreshing_) model_.draft = editor_->toPlainText().toStdString();
    });

    rulesToggle_ = disclosure(localized("ai.prompt.editor.alwaysApplied"), this);
    layout->addWidget(rulesToggle_);
    rules_ = new QLabel(this);
    rules_->setFont(smallMonospace());
    rules_->setWordWrap(true);
    rules_->setForegroundRole(QPalette::PlaceholderText);
    rules_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rules_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The rules scroll on their own, so the editor keeps its height.
    auto* rulesArea = new QScrollArea(this);
    // The scroll area takes ownership of the label and becomes its parent in place of the dialog.
    rulesArea->setWidget(rules_);
    // Lets the label follow the width of the area, so its text wraps. This matters because the
    // horizontal scroll bar is switched off.
    rulesArea->setWidgetResizable(true);
    rulesArea->setFrameShape(QFrame::NoFrame);
    rulesArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rulesArea->setMaximumHeight(110);
    rulesArea->setVisible(false);
    layout->addWidget(rulesArea);
    // Whether the rules are open is known only to this button, not to the model. Nothing in
    // refresh() sets it, so toggled is fine here.
    connect(rulesToggle_, &QToolButton::toggled, this, [this, rulesArea](bool open) {
        rulesToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        // Built when shown, so it follows the current response language.
        if (open) rules_->setText(QString::fromStdString(model_.alwaysAppliedRules()));
        rulesArea->setVisible(open);
    });

    auto* bottom = new QHBoxLayout;
    restore_ = new QPushButton(localized("ai.prompt.editor.restore"), this);
    restore_->setAutoDefault(false);
    bottom->addWidget(restore_);
    bottom->addStretch(1);
    bottom->addWidget(captionLabel(localized("ai.prompt.editor.autosaves"), this));
    layout->addLayout(bottom);
    // The reset is asynchronous: the editor keeps its text until the model has reloaded the draft
    // and emitted changed.
    connect(restore_, &QPushButton::clicked, this, [this] { model_.restore(); });

    // Saved however the sheet closes: the close button, Escape or the window's own close.
    connect(this, &QDialog::finished, this, [this] { model_.close(); });
    // No refresh follows, unlike in the insight sheet: the draft is still empty here, and the
    // first showEvent loads it and triggers the refresh.
    changed_ = model_.changed.connect([this] { refresh(); });
}

PromptEditorView::~PromptEditorView() = default;

void PromptEditorView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Loading the draft a second time would throw away unsaved typing, so a repeated show must not
    // reach appear().
    if (hasAppeared_) return;
    hasAppeared_ = true;
    model_.appear();
}

void PromptEditorView::refresh() {
    const QString text = QString::fromStdString(model_.draft);
    // Leaves the cursor and undo history alone when the editor already holds the draft.
    if (editor_->toPlainText() == text) return;
    // setPlainText() emits textChanged before it returns, so a plain flag around the call is
    // enough to silence the handler.
    isRefreshing_ = true;
    editor_->setPlainText(text);
    isRefreshing_ = false;
}

// Goes by the button, because the label keeps its last text after the rules are folded away.
QString PromptEditorView::rulesText() const { return rulesToggle_->isChecked() ? rules_->text() : QString(); }

}  // namespace harrowmet
