/*
 * Builds the assistant's settings page once and afterwards only brings its widgets in line with
 * the page model. User input goes from a widget's signal to a model method; the model announces
 * changed, and refresh() copies its state back into the widgets. Because setting a widget can fire
 * the same signal as a click, isRefreshing_ is raised meanwhile and the affected handlers check
 * it. Showing and leaving the page drive the model's appear() and disappear(), with isShown_
 * keeping the two paired. Profile lines, audit rows and the alert are compared with what is
 * already shown, since refresh() runs often.
 */
#include "Features/AIAssistant/AIAssistantView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Features/AIAssistant/AIInsightSheetView.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Localization/ShellKeys.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {

namespace {

// Fixes the order of the radio buttons on the page independently of the numeric values of the
// enum.
constexpr AIAssistantStore::WorkMode workModeOrder[] = {AIAssistantStore::WorkMode::explain,
                                                        AIAssistantStore::WorkMode::suggest,
                                                        AIAssistantStore::WorkMode::automatic};

/// A label before a field, the field taking the rest of the line.
QWidget* labelledRow(const QString& label, QWidget* field, QWidget* trailing = nullptr) {
    // The row starts without a parent and gets one when it is added to a section. Adding the field
    // and the trailing widget to the layout makes them children of the row, so hiding or deleting
    // the row covers them too.
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* text = new QLabel(label, row);
    // A shared minimum width lines up the fields of successive rows; a longer label still gets the
    // room it needs.
    text->setMinimumWidth(110);
    line->addWidget(text);
    line->addWidget(field, 1);
    if (trailing) line->addWidget(trailing);
    return row;
}

QLabel* secondaryLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    // Uses a palette role instead of a fixed colour, so the muted text follows the light or dark
    // theme.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* iconLabel(std::string_view symbol) {
    auto* label = new QLabel;
    label->setPixmap(QtSymbolIcons::icon(symbol).pixmap(16, 16));
    // Keeps the icon level with the first line when the text beside it wraps.
    label->setAlignment(Qt::AlignTop);
    return label;
}

}  // namespace

AIAssistantView::AIAssistantView(AIAssistantStore& store, AIAssistantService& service, AIDecisionAudit* audit,
                                 Executor& main, AlertPresenter* alerts, NavigationRouter* router, QWidget* parent)
    : QWidget(parent), model_(store, service, audit, main), main_(main), alerts_(alerts), router_(router) {
    // The widgets must exist before changed is connected, because refresh() uses them without null
    // checks. The first refresh shows the settings, while the URL and model drafts stay empty
    // until showEvent() calls appear().
    build();
    subscriptions_.push_back(model_.changed.connect([this] { refresh(); }));
    refresh();
}

// The work is done in the destructor's body, while the model and the child widgets still exist:
// disappear() emits changed, which runs refresh() once more.
AIAssistantView::~AIAssistantView() {
    // Leaving by going away commits the drafts as leaving the screen does.
    if (isShown_) model_.disappear();
    // The sheets are children of this widget and would otherwise go only after model_ is
    // destroyed. Closing an open one emits finished, and that handler writes to model_.
    if (reviewSheet_) reviewSheet_->close();
    if (promptEditorSheet_) promptEditorSheet_->close();
}

// Runs once, from the constructor. Sections appear on the page in the order they are added, and
// texts that depend on state are left for refresh() to fill in.
void AIAssistantView::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    form_ = new EditorFormWidget(this);
    form_->setTitle(localized("sidebar.aiAssistant"), QString());
    outer->addWidget(form_);

    // 1. Service.
    FormSectionWidget* service = form_->addSection();
    service->setHeader(localized("ai.section.service"));
    service->setFooter(localized("ai.section.service.footer"));
    enabled_ = new QCheckBox(localized("ai.enabled"));
    service->addRow(enabled_);
    // toggled also fires for setChecked(), so without the guard a refresh would write the value it
    // had just read back to the store.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        if (!isRefreshing_) model_.setEnabled(on);
    });
    provider_ = new QComboBox;
    provider_->setAccessibleName(localized("ai.provider"));
    // The kind travels as item data, so neither the choice nor the lookup in refresh() relies on
    // the position in the list.
    for (AIProviderKind kind : aiProviderKindAllCases)
        provider_->addItem(localized(AIAssistantPageModel::providerTitle(kind)), static_cast<int>(kind));
    service->addRow(labelledRow(localized("ai.provider"), provider_));
    // activated reports choices made by the user, not setCurrentIndex(), so a refresh does not
    // switch the provider and reset its configuration.
    connect(provider_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (isRefreshing_ || index < 0) return;
        model_.chooseProvider(static_cast<AIProviderKind>(provider_->itemData(index).toInt()));
    });
    baseURL_ = new QLineEdit;
    baseURL_->setAccessibleName(localized("ai.baseURL"));
    service->addRow(labelledRow(localized("ai.baseURL"), baseURL_));
    modelName_ = new QLineEdit;
    modelName_->setAccessibleName(localized("ai.model"));
    service->addRow(labelledRow(localized("ai.model"), modelName_));
    for (QLineEdit* field : {baseURL_, modelName_}) {
        // textEdited is not sent for setText(), so text placed by refresh() does not come back as
        // typing. Either field updates both drafts, and Return in either one commits both.
        connect(field, &QLineEdit::textEdited, this, [this] {
            model_.baseURLDraft = baseURL_->text().toStdString();
            model_.modelDraft = modelName_->text().toStdString();
        });
        connect(field, &QLineEdit::returnPressed, this, [this] { model_.submitEndpoint(); });
    }
    endpointError_ = new QLabel;
    endpointError_->setWordWrap(true);
    setLabelColor(endpointError_, Palette::orange);
    service->addRow(endpointError_);
    confirmPlainHTTP_ = new QPushButton(localized("ai.baseURL.plainHTTP.confirm"));
    service->addRow(confirmPlainHTTP_);
    connect(confirmPlainHTTP_, &QPushButton::clicked, this, [this] { model_.confirmPlainHTTP(); });
    key_ = new QLineEdit;
    key_->setEchoMode(QLineEdit::Password);
    key_->setAccessibleName(localized("ai.apiKey"));
    removeKey_ = new QPushButton(localized("ai.apiKey.remove"));
    // The row is kept as a member so that refresh() can hide label, field and button together for
    // providers without a key.
    keyRow_ = labelledRow(localized("ai.apiKey"), key_, removeKey_);
    service->addRow(keyRow_);
    // QLineEdit has no signal for losing focus alone, as editingFinished also comes with Return;
    // eventFilter() watches for it instead.
    key_->installEventFilter(this);
    // Goes through a method, unlike the two drafts above, because each edit can show or hide the
    // remove button and so needs a refresh.
    connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.editAPIKey(text.toStdString()); });
    connect(key_, &QLineEdit::returnPressed, this, [this] { model_.commitAPIKey(); });
    connect(removeKey_, &QPushButton::clicked, this, [this] { model_.removeAPIKey(); });
    auto* testRow = new QWidget;
    auto* testLine = new QHBoxLayout(testRow);
    testLine->setContentsMargins(0, 0, 0, 0);
    test_ = new QPushButton(localized("ai.testConnection"));
    testLine->addWidget(test_);
    testLine->addStretch(1);
    chip_ = new StatusChipWidget;
    testLine->addWidget(chip_);
    testing_ = new QProgressBar;
    // An empty range turns the bar into a busy indicator, which suits a test whose progress is
    // unknown.
    testing_->setRange(0, 0);
    testing_->setTextVisible(false);
    testing_->setFixedSize(60, 8);
    testLine->addWidget(testing_);
    service->addRow(testRow);
    connect(test_, &QPushButton::clicked, this, [this] {
        // What is typed but not yet committed is what gets tested.
        model_.baseURLDraft = baseURL_->text().toStdString();
        model_.modelDraft = modelName_->text().toStdString();
        model_.testConnection();
    });

    // 2. Work mode.
    workModeSection_ = form_->addSection();
    workModeSection_->setHeader(localized("ai.section.workMode"));
    workModes_ = new QButtonGroup(this);
    for (AIAssistantStore::WorkMode mode : workModeOrder) {
        auto* button = new QRadioButton(localized(AIAssistantPageModel::workModeTitle(mode)));
        // The enum value serves as the button id, so a clicked id casts straight back to a mode
        // and refresh() finds the button for the stored one.
        workModes_->addButton(button, static_cast<int>(mode));
        workModeSection_->addRow(button);
    }
    connect(workModes_, &QButtonGroup::idClicked, this, [this](int id) {
        if (!isRefreshing_) model_.setWorkMode(static_cast<AIAssistantStore::WorkMode>(id));
    });
    for (const auto& [kind, key] : {std::pair{AskKind::network, "ai.automation.network"},
                                    std::pair{AskKind::processLaunch, "ai.automation.process"},
                                    std::pair{AskKind::fileAccess, "ai.automation.fileAccess"}}) {
        auto* box = new QCheckBox(localized(key));
        automation_.emplace_back(kind, box);
        workModeSection_->addRow(box);
        // The init capture copies the kind into the handler, which outlives this turn of the loop.
        connect(box, &QCheckBox::toggled, this, [this, kind = kind](bool on) {
            if (!isRefreshing_) model_.setAutomation(kind, on);
        });
    }

    // 3. Learning.
    learningSection_ = form_->addSection();
    learningSection_->setHeader(localized("ai.section.learning"));
    learningSection_->setFooter(localized("ai.section.learning.footer"));
    learning_ = new QCheckBox(localized("ai.learning.enabled"));
    learningSection_->addRow(learning_);
    connect(learning_, &QCheckBox::toggled, this, [this](bool on) {
        if (!isRefreshing_) model_.setLearning(on);
    });
    profileBox_ = new QWidget;
    // Left empty here; refreshProfile() adds and removes the lines.
    profileLines_ = new QVBoxLayout(profileBox_);
    profileLines_->setContentsMargins(0, 0, 0, 0);
    learningSection_->addRow(profileBox_);
    refreshProfile_ = new QPushButton(localized("ai.learning.refresh"));
    auto* refreshRow = new QWidget;
    auto* refreshLine = new QHBoxLayout(refreshRow);
    refreshLine->setContentsMargins(0, 0, 0, 0);
    refreshLine->addWidget(refreshProfile_);
    refreshLine->addStretch(1);
    learningSection_->addRow(refreshRow);
    connect(refreshProfile_, &QPushButton::clicked, this, [this] { model_.refreshProfile(); });

    // 4. Audit: a header line with its clear button, then the rows.
    auditHeader_ = new QWidget;
    // The title sits outside the section because it shares its line with the clear button.
    // refreshAudit() therefore shows and hides header and section together.
    auto* auditLine = new QHBoxLayout(auditHeader_);
    auditLine->setContentsMargins(0, 4, 0, 0);
    auto* auditTitle = new QLabel(localized("ai.section.audit"));
    QFont bold = auditTitle->font();
    bold.setWeight(QFont::DemiBold);
    auditTitle->setFont(bold);
    auditLine->addWidget(auditTitle);
    auditLine->addStretch(1);
    clearAudit_ = new QPushButton(localized("ai.audit.clear"));
    QFont caption = clearAudit_->font();
    // Scales the theme's own size rather than fixing one: 10 points become 8.5.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    clearAudit_->setFont(caption);
    clearAudit_->setFlat(true);
    auditLine->addWidget(clearAudit_);
    form_->addWidget(auditHeader_);
    connect(clearAudit_, &QPushButton::clicked, this, [this] { model_.clearAudit(); });
    auditSection_ = form_->addSection();
    auditSection_->setFooter(localized("ai.section.audit.footer"));

    // 5. Privacy.
    FormSectionWidget* privacy = form_->addSection();
    privacy->setHeader(localized("ai.section.privacy"));
    privacyValue_ = new QLabel;
    privacy->addRow(labelledRow(localized("ai.privacy.level"), privacyValue_));
    privacy->addRow(secondaryLabel(localized("ai.privacy.neverSent")));

    // 6. Safety.
    FormSectionWidget* safety = form_->addSection();
    safety->setHeader(localized("ai.section.safety"));
    auto* boundary = new QWidget;
    auto* boundaryLine = new QHBoxLayout(boundary);
    boundaryLine->setContentsMargins(0, 0, 0, 0);
    boundaryLine->addWidget(iconLabel("lock.fill"));
    auto* boundaryText = new QLabel(localized("ai.safety.boundary"));
    boundaryText->setWordWrap(true);
    boundaryLine->addWidget(boundaryText, 1);
    safety->addRow(boundary);

    // 7. Review.
    reviewSection_ = form_->addSection();
    reviewSection_->setHeader(localized("ai.section.review"));
    review_ = new QPushButton(QtSymbolIcons::icon("sparkles"), localized("ai.review.global"));
    auto* reviewRow = new QWidget;
    auto* reviewLine = new QHBoxLayout(reviewRow);
    reviewLine->setContentsMargins(0, 0, 0, 0);
    reviewLine->addWidget(review_);
    reviewLine->addStretch(1);
    reviewSection_->addRow(reviewRow);
    connect(review_, &QPushButton::clicked, this, [this] { openReview(); });

    // 8. Advanced.
    FormSectionWidget* advanced = form_->addSection();
    advanced->setHeader(localized("ai.section.advanced"));
    advanced->setFooter(localized("ai.section.advanced.footer"));
    promptEditor_ = new QPushButton(localized("ai.prompt.editor.open"));
    auto* editorRow = new QWidget;
    auto* editorLine = new QHBoxLayout(editorRow);
    editorLine->setContentsMargins(0, 0, 0, 0);
    editorLine->addWidget(promptEditor_);
    editorLine->addStretch(1);
    advanced->addRow(editorRow);
    connect(promptEditor_, &QPushButton::clicked, this, [this] { openPromptEditor(); });
}

// A show event also comes when a minimised window is restored. isShown_ is still true then, so
// appear() does not run again and overwrite what has been typed.
void AIAssistantView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (isShown_) return;
    isShown_ = true;
    model_.appear();
}

// isHidden() is true only when this widget itself was hidden. A minimised window or a hidden
// ancestor also sends the event but leaves it false, so the drafts are neither committed nor
// reloaded.
void AIAssistantView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising the window is not leaving the page.
    if (!isShown_ || !isHidden()) return;
    isShown_ = false;
    model_.disappear();
}

bool AIAssistantView::eventFilter(QObject* watched, QEvent* event) {
    // The key is committed when its field loses focus (an empty field commits nothing).
    if (watched == key_ && event->type() == QEvent::FocusOut) model_.commitAPIKey();
    // The event is passed on, so the field still handles its own loss of focus.
    return QWidget::eventFilter(watched, event);
}

// Copies the whole state on each change instead of tracking which part moved. The flag covers the
// setters below, and a handler added for a signal that also fires on setters must check it too.
void AIAssistantView::refresh() {
    isRefreshing_ = true;
    const AIAssistantStore::Settings& settings = model_.settings();
    const AIProviderKind kind = settings.configuration.kind;

    enabled_->setChecked(settings.isEnabled);
    // findData() gives -1 for a kind that is not in the list, which leaves the box without a
    // selection.
    provider_->setCurrentIndex(provider_->findData(static_cast<int>(kind)));
    baseURL_->setPlaceholderText(QString::fromStdString(model_.baseURLPlaceholder()));
    modelName_->setPlaceholderText(QString::fromStdString(model_.modelPlaceholder()));
    // The drafts follow the fields as they are typed, so this only shows what the model set.
    if (baseURL_->text().toStdString() != model_.baseURLDraft) baseURL_->setText(QString::fromStdString(model_.baseURLDraft));
    // Setting text moves the cursor to the end, so an equal text is left alone; otherwise a
    // refresh in the middle of typing would make the cursor jump.
    if (modelName_->text().toStdString() != model_.modelDraft) modelName_->setText(QString::fromStdString(model_.modelDraft));
    endpointError_->setVisible(model_.endpointErrorKey.has_value());
    if (model_.endpointErrorKey) endpointError_->setText(localized(*model_.endpointErrorKey));
    // The error label above serves both outcomes, but only an endpoint that can be confirmed also
    // gets this button; a refused one shows the message alone.
    confirmPlainHTTP_->setVisible(model_.plainHTTPConfirmationURL.has_value());
    keyRow_->setVisible(model_.showsKeyField());
    key_->setPlaceholderText(localized(model_.keyPlaceholderKey()));
    // Typing a key causes a refresh on each edit, and the comparison leaves the field alone then.
    // The texts differ after the model clears the draft, and this empties the field.
    if (key_->text().toStdString() != model_.apiKeyDraft) key_->setText(QString::fromStdString(model_.apiKeyDraft));
    removeKey_->setVisible(model_.showsRemoveKey());
    test_->setEnabled(model_.isTestEnabled());
    const std::optional<AIAssistantPageModel::Chip> chip = model_.connectionChip();
    chip_->setVisible(chip.has_value());
    if (chip) {
        chip_->setChip(chip->text, chip->status);
        chip_->setToolTip(QString::fromStdString(chip->tooltip));
    }
    testing_->setVisible(model_.isTesting());

    workModeSection_->setFooter(localized(model_.workModeFooterKey()));
    // Checking one button unchecks the others, as the group is exclusive. idClicked answers only
    // to clicks, so this does not set the mode again.
    if (QAbstractButton* button = workModes_->button(static_cast<int>(settings.workMode))) button->setChecked(true);
    // The boxes follow the stored values even while hidden, so they are already right when the
    // automatic mode brings them into view.
    for (const auto& [askKind, box] : automation_) {
        box->setVisible(model_.showsAutomationSwitches());
        box->setChecked(askKind == AskKind::network         ? settings.automation.network
                        : askKind == AskKind::processLaunch ? settings.automation.processLaunch
                                                            : settings.automation.fileAccess);
    }

    learning_->setChecked(settings.learnsFromHistory);
    refreshProfile();

    refreshAudit();
    privacyValue_->setText(localized(model_.privacyValueKey()));
    reviewSection_->setFooter(localized(model_.reviewFooterKey()));
    // Lowered before the alert is handled, because refreshAlert() sets none of the guarded
    // controls.
    isRefreshing_ = false;
    refreshAlert();
}

// Matches the number of rows to the number of lines, then rewrites the texts, so existing rows are
// reused. Going from one line to three adds two rows; going back deletes the last two.
void AIAssistantView::refreshProfile() {
    profileBox_->setVisible(model_.showsProfile());
    refreshProfile_->setVisible(model_.showsProfile());
    const std::vector<LocalizedText> lines = model_.profileLines();
    const bool isEmpty = model_.shownProfile.isEmpty();
    while (profileLabels_.size() > lines.size()) {
        // Deleting the row takes its icon and label with it. The label is needed to find the row,
        // so its pointer is dropped from the list only afterwards.
        delete profileLabels_.back()->parentWidget();
        profileLabels_.pop_back();
    }
    while (profileLabels_.size() < lines.size()) {
        auto* row = new QWidget(profileBox_);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        QLabel* icon = iconLabel("checkmark.circle");
        // The name lets the loop below find the icon through the label's parent, without a second
        // list to keep in step.
        icon->setObjectName("profileIcon");
        line->addWidget(icon);
        auto* text = new QLabel(row);
        text->setWordWrap(true);
        QFont callout = text->font();
        callout.setPointSizeF(callout.pointSizeF() * 0.95);
        text->setFont(callout);
        line->addWidget(text, 1);
        profileLines_->addWidget(row);
        profileLabels_.push_back(text);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        QLabel* text = profileLabels_[i];
        text->setText(localized(lines[i]));
        // An empty profile still has one line, the hint that nothing was learned. It is shown
        // muted and without the check mark, so it does not read as something learned.
        text->setForegroundRole(isEmpty ? QPalette::PlaceholderText : QPalette::WindowText);
        if (auto* icon = text->parentWidget()->findChild<QLabel*>("profileIcon")) icon->setVisible(!isEmpty);
    }
}

// Rebuilds the rows only when the ids, their order or a pinning state differ from the last build.
// With A and B shown, pinning B turns its pair from (B, false) to (B, true) and causes a rebuild;
// typing a key does not. Another part of an entry that may change while shown would have to join
// this comparison.
void AIAssistantView::refreshAudit() {
    const bool shows = model_.showsAudit();
    auditHeader_->setVisible(shows);
    auditSection_->setVisible(shows);
    const std::vector<AIAssistantPageModel::AuditRow> rows = model_.auditRows();
    std::vector<std::pair<Uuid, bool>> shown;
    for (const auto& row : rows) shown.emplace_back(row.entry.id, row.isPinning);
    if (shown == shownAuditRows_) return;
    shownAuditRows_ = std::move(shown);
    // The old rows go first, since the loop below builds the complete list again and would
    // otherwise add to it.
    auditSection_->clearRows();
    for (const AIAssistantPageModel::AuditRow& row : rows) {
        auto* widget = new QWidget;
        auto* line = new QHBoxLayout(widget);
        line->setContentsMargins(0, 0, 0, 0);
        auto* chip = new StatusChipWidget;
        chip->setChip(row.verdict.text, row.verdict.status);
        line->addWidget(chip, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(1);
        auto* title = new QLabel(QString::fromStdString(row.title));
        QFont medium = title->font();
        medium.setWeight(QFont::Medium);
        title->setFont(medium);
        column->addWidget(title);
        QLabel* target = captionLabel(QString::fromStdString(row.target), nullptr);
        // A QLabel guesses by default whether its text is rich text. Plain text makes a target
        // containing angle brackets appear literally, and the reason below is treated the same
        // way.
        target->setTextFormat(Qt::PlainText);
        column->addWidget(target);
        // An entry without a reason gets no label, which avoids a blank line in the column.
        if (!row.reason.empty()) {
            QLabel* reason = captionLabel(QString::fromStdString(row.reason), nullptr);
            reason->setTextFormat(Qt::PlainText);
            column->addWidget(reason);
        }
        line->addLayout(column, 1);
        auto* actions = new QToolButton;
        actions->setText(QStringLiteral("\u22EF"));
        actions->setAutoRaise(true);
        // The button has no action of its own, so a press opens the menu directly.
        actions->setPopupMode(QToolButton::InstantPopup);
        actions->setAccessibleName(localized("ai.audit.actions"));
        actions->setToolTip(localized("ai.audit.actions"));
        auto* menu = new QMenu(actions);
        QAction* pin = menu->addAction(localized("ai.audit.pin"));
        if (row.pinKey) pin->setToolTip(localized(*row.pinKey));
        // Needs both a known effect and no pin under way. The second condition is why the pinning
        // state takes part in the comparison above.
        pin->setEnabled(row.pinKey.has_value() && !row.isPinning);
        // The handlers keep their own copy, because the rows vector ends with this call while the
        // menu stays.
        const AIDecisionAudit::Entry entry = row.entry;
        connect(pin, &QAction::triggered, this, [this, entry] { model_.pin(entry); });
        QAction* dismiss = menu->addAction(localized("ai.audit.dismiss"));
        connect(dismiss, &QAction::triggered, this, [this, entry] { model_.dismiss(entry); });
        actions->setMenu(menu);
        line->addWidget(actions, 0, Qt::AlignTop);
        auditSection_->addRow(widget);
    }
}

// Remembers the key of the alert on display, so that further refreshes do not present it again.
// When the error is gone the memory is cleared, and the same error can be reported a second time.
void AIAssistantView::refreshAlert() {
    const std::optional<std::string> key = model_.alertMessageKey();
    if (!key) {
        shownAlert_.reset();
        return;
    }
    // Without a presenter nothing is recorded as shown. A key different from the one on display is
    // presented as a new alert.
    if (!alerts_ || shownAlert_ == key) return;
    shownAlert_ = key;
    AlertRequest request{LocalizedText(*key), LocalizedText(),
                         {AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionOK)), true, false}}};
    // The alert may be answered after the page has gone, so the callback holds a guarded pointer
    // that turns null with the view. Dismissing clears the store's error, and the next refresh
    // then resets shownAlert_.
    QPointer<AIAssistantView> self(this);
    alerts_->present(std::move(request), [self](std::size_t) {
        if (self) self->model_.dismissAlert();
    });
}

// Keeps to one review sheet: while one exists, a further click brings it to the front. The context
// is taken from the service when the sheet is created, not when the page is.
void AIAssistantView::openReview() {
    if (reviewSheet_) {
        reviewSheet_->raise();
        return;
    }
    model_.isPromptSheetPresented = true;
    reviewSheet_ = new AIInsightSheetView(model_.service(), model_.store(), model_.reviewContext(), "ai.scene.reviewGlobal",
                                          main_, {}, router_, this);
    // open() returns at once instead of waiting for the dialog, so the flag can be lowered only
    // from finished, which comes however the sheet is closed.
    connect(reviewSheet_, &QDialog::finished, this, [this] { model_.isPromptSheetPresented = false; });
    reviewSheet_->open();
}

// Follows the same pattern as openReview(), with its own pointer and flag, so the two sheets do
// not affect each other.
void AIAssistantView::openPromptEditor() {
    if (promptEditorSheet_) {
        promptEditorSheet_->raise();
        return;
    }
    model_.isPromptEditorPresented = true;
    promptEditorSheet_ = new PromptEditorView(model_.store(), main_, this);
    connect(promptEditorSheet_, &QDialog::finished, this, [this] { model_.isPromptEditorPresented = false; });
    promptEditorSheet_->open();
}

QRadioButton* AIAssistantView::workModeButton(AIAssistantStore::WorkMode mode) const {
    // The cast passes a null button through, so a mode without a button gives null.
    return qobject_cast<QRadioButton*>(workModes_->button(static_cast<int>(mode)));
}

QCheckBox* AIAssistantView::automationSwitch(AskKind kind) const {
    for (const auto& [k, box] : automation_)
        if (k == kind) return box;
    // Reached only for a kind that build() gave no box, so callers have to allow for null.
    return nullptr;
}

// isVisibleTo(this) tells whether the section would be visible if the page were, so the answer
// also holds while the page itself is not on screen.
bool AIAssistantView::showsAudit() const { return auditSection_->isVisibleTo(this); }
bool AIAssistantView::showsProgress() const { return testing_->isVisibleTo(this); }
int AIAssistantView::auditRowCount() const { return auditSection_->rowCount(); }

QStringList AIAssistantView::profileTexts() const {
    QStringList texts;
    // The labels keep their texts while the box is hidden, so without this check texts that nobody
    // can see would be returned.
    if (!profileBox_->isVisibleTo(this)) return texts;
    for (QLabel* label : profileLabels_) texts << label->text();
    return texts;
}

}  // namespace harrowmet
