/*
 * Shows one line for each app in the triage model, with a preset picker, and lets the user ask for
 * suggestions or apply all choices. The lines are built once; rows_ runs parallel to the model's
 * rows by index, so refresh() relies on the model keeping their order. A pick goes to the model by
 * identifier, and the model's changed callback leads back to refresh(). Asking and applying run as
 * tasks in scope_ on the main executor, and a successful apply closes the dialog.
 */
#include "Features/Applications/Triage/NewAppTriageView.h"

#include <QComboBox>
#include <algorithm>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Features/Applications/List/QtApplicationRowDelegate.h"
#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Navigation/FeatureDestination.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {
namespace {

// Makes a wrapping label in the palette's placeholder colour at 85 percent of the normal size, so
// 10 points become 8.5.
QLabel* noteLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

NewAppTriageView::NewAppTriageView(std::unique_ptr<NewAppTriageViewModel> model, ApplicationRegistry& registry,
                                   Executor& mainExecutor, QWidget* parent)
    : QDialog(parent), model_(std::move(model)), mainExecutor_(mainExecutor), presets_(EndpointCapability::presets(std::nullopt)) {
    // At least this size; wider where a language's preset names need it.
    setMinimumSize(620, 520);
    setWindowTitle(localized("triage.title"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    auto* heading = new QLabel(QStringLiteral("✦ ") + localized("triage.title"), this);
    QFont headline = heading->font();
    headline.setWeight(QFont::DemiBold);
    heading->setFont(headline);
    header->addWidget(heading);
    header->addStretch(1);
    ask_ = new QPushButton(QtSymbolIcons::icon("sparkles"), localized("triage.askAI"), this);
    header->addWidget(ask_);
    layout->addLayout(header);
    thinking_ = noteLabel(localized("triage.thinking"), this);
    thinking_->setContentsMargins(16, 0, 16, 8);
    layout->addWidget(thinking_);
    failure_ = new QLabel(this);
    failure_->setContentsMargins(16, 0, 16, 8);
    failure_->setWordWrap(true);
    QPalette orange = failure_->palette();
    orange.setColor(QPalette::WindowText, qColor(Palette::orange, orange));
    failure_->setPalette(orange);
    layout->addWidget(failure_);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(12, 8, 12, 8);
    for (const auto& row : model_->rows()) {
        auto* line = new QWidget(list);
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(4, 4, 4, 4);
        lineLayout->setSpacing(10);
        auto* icon = new QLabel(line);
        icon->setPixmap(QtApplicationRowDelegate::applicationIcon(registry.icon(row.record)).pixmap(32, 32));
        lineLayout->addWidget(icon, 0, Qt::AlignTop);
        auto* names = new QVBoxLayout;
        names->setSpacing(3);
        const std::string name = nameOrIdentifier(row.record.displayName, row.record.identity());
        auto* nameLabel = new QLabel(QString::fromStdString(name), line);
        QFont medium = nameLabel->font();
        medium.setWeight(QFont::Medium);
        nameLabel->setFont(medium);
        names->addWidget(nameLabel);
        names->addWidget(noteLabel(QString::fromStdString(row.record.identity().bundleIdentifier()), line));
        auto* reason = noteLabel(QString(), line);
        names->addWidget(reason);
        lineLayout->addLayout(names, 1);
        auto* replaces = new StatusChipWidget(line);
        replaces->setChip(LocalizedText("triage.replacesOwn"), SemanticStatus::ask);
        lineLayout->addWidget(replaces, 0, Qt::AlignTop);
        auto* picker = new QComboBox(line);
        picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // Items are added in the order of presets_, so a picker index is also an index into
        // presets_; the handler below and refresh() both depend on that.
        for (ProtectionPreset preset : presets_) picker->addItem(localized(title(preset)));
        picker->setAccessibleName(localized(LocalizedText("triage.picker.label %@", {name})));
        lineLayout->addWidget(picker, 0, Qt::AlignTop);
        // Copied so that the handler owns its key and holds no reference to a row of the model.
        const std::string identifier = row.id();
        // activated reports only the user's picks, so the setCurrentIndex() calls in refresh() are
        // not taken for choices.
        connect(picker, QOverload<int>::of(&QComboBox::activated), this, [this, identifier](int index) {
            // The lower bound matters because -1, the index for no selection, would turn into a
            // huge number in the cast to size_t.
            if (index >= 0 && index < static_cast<int>(presets_.size()))
                model_->setPreset(presets_[static_cast<std::size_t>(index)], identifier);
        });
        rows_.push_back({picker, reason, replaces});
        listLayout->addWidget(line);
    }
    // Takes up the spare height, so a few rows stay together at the top.
    listLayout->addStretch(1);
    scroll->setWidget(list);
    // The rows never scroll sideways: the sheet is as wide as its widest row.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Measured after all rows are in the list. A list 640 wide with a 16 wide scroll bar and a
    // frame of 1 needs 640 + 16 + 2 = 658; with less, the right edge would be cut off and out of
    // reach, as the horizontal bar is off.
    scroll->setMinimumWidth(list->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width() +
                            2 * scroll->frameWidth());
    layout->addWidget(scroll, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 16, 16, 16);
    auto* note = noteLabel(localized("triage.footer"), this);
    footer->addWidget(note, 1);
    applyFailure_ = new QLabel(this);
    QPalette red = applyFailure_->palette();
    red.setColor(QPalette::WindowText, qColor(Palette::red, red));
    applyFailure_->setPalette(red);
    applyFailure_->setWordWrap(true);
    footer->addWidget(applyFailure_, 1);
    auto* cancel = new QPushButton(localized("action.cancel"), this);
    apply_ = new QPushButton(localized("triage.applyAll"), this);
    apply_->setDefault(true);
    footer->addWidget(cancel);
    footer->addWidget(apply_);
    layout->addLayout(footer);

    // Set only now because refresh() uses the widgets built above.
    model_->changed = [this] { refresh(); };
    connect(ask_, &QPushButton::clicked, this, [this] { scope_.spawn(mainExecutor_, model_->requestSuggestions()); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(apply_, &QPushButton::clicked, this, [this] { scope_.spawn(mainExecutor_, runApply()); });
    refresh();
}

// The callback captures this view. Clearing it before the members are destroyed keeps a late
// change in the model from calling refresh() on widgets that are going away.
NewAppTriageView::~NewAppTriageView() { model_->changed = nullptr; }

Task<void> NewAppTriageView::runApply() {
    const NewAppTriageViewModel::ApplyOutcome outcome = co_await model_->applyAll();
    // Closing waits for the next turn of the event loop, so this coroutine has finished before
    // accept() can lead to the destruction of the view and the scope that runs it. With this as
    // context the timer does nothing if the view is already gone. After a failure the sheet stays
    // open.
    if (outcome.succeeded()) QTimer::singleShot(0, this, [this] { accept(); });
}

void NewAppTriageView::refresh() {
    const auto& phase = model_->phase();
    ask_->setVisible(model_->showsAskAI());
    // Disabled while a request runs, so a second click cannot start another one.
    ask_->setEnabled(phase.kind != NewAppTriageViewModel::PhaseCase::asking);
    thinking_->setVisible(phase.kind == NewAppTriageViewModel::PhaseCase::asking);
    failure_->setVisible(phase.kind == NewAppTriageViewModel::PhaseCase::failed);
    if (phase.kind == NewAppTriageViewModel::PhaseCase::failed) failure_->setText(QStringLiteral("⚠ ") + localized(phase.message));
    apply_->setEnabled(model_->canApply());
    const auto& last = model_->lastApply();
    // No apply yet and a successful one both hide the label. After a partial failure the text
    // gives the number of apps that failed, so two failed entries show as 2.
    applyFailure_->setVisible(last && !last->succeeded());
    if (last && !last->succeeded())
        applyFailure_->setText(localized(LocalizedText("triage.applyFailed %lld", {static_cast<std::int64_t>(last->failed.size())})));
    // Bounded by both lengths, so a difference in size between the widgets and the model's rows
    // cannot read past either.
    for (std::size_t i = 0; i < rows_.size() && i < model_->rows().size(); ++i) {
        const auto& row = model_->rows()[i];
        const auto found = std::find(presets_.begin(), presets_.end(), row.chosen);
        if (row.currentMode == ProtectionMode::custom && !row.didChoose) {
            // Own settings that match no preset: nothing is picked until the user picks.
            rows_[i].picker->setPlaceholderText(localized(title(ProtectionMode::custom)));
            // An index of -1 selects nothing and makes the combo box show its placeholder, here
            // the title of the custom mode.
            rows_[i].picker->setCurrentIndex(-1);
        } else {
            // A chosen preset that is not in presets_ is shown as the first entry; the model's
            // choice is not changed by this.
            rows_[i].picker->setCurrentIndex(found == presets_.end() ? 0 : static_cast<int>(found - presets_.begin()));
        }
        // The next line adds the marker even to an empty reason, so the label has to be hidden or
        // a lone symbol would remain.
        rows_[i].reason->setVisible(!row.reason.empty());
        rows_[i].reason->setText(QStringLiteral("✦ ") + QString::fromStdString(row.reason));
        rows_[i].replaces->setVisible(row.replacesOwnPolicy());
    }
}

}  // namespace harrowmet
