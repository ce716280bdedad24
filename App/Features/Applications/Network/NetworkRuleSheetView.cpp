/*
 * Builds the sheet's widgets once and afterwards redraws them from the model whenever it announces
 * a change. User input goes to the model's setters, the model announces, and refresh() brings
 * labels, visibility and button states into line, so the widgets decide nothing themselves. Saving
 * asks the model for the finished rule and hands it to the callback at most once. Composing runs
 * as a task on the main executor, and its result comes back through the same announcement.
 */
#include "Features/Applications/Network/NetworkRuleSheetView.h"

#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/QtTextFit.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorContext.h"
#include "UI/PolicyEditors/EditorFormWidget.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

NetworkRuleSheetView::NetworkRuleSheetView(std::shared_ptr<NetworkRuleSheetModel> model, Executor& main,
                                           std::function<void(NetworkRule)> onSave, QWidget* parent)
    : QDialog(parent), model_(std::move(model)), main_(main), onSave_(std::move(onSave)) {
    setWindowTitle(localized(model_->titleKey()));
    // At least as wide as before, wider where a language's texts need it.
    setMinimumWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    auto* title = new QLabel(localized(model_->titleKey()), this);
    QFont headline = title->font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    layout->addWidget(title);

    // The assistant's section.
    auto* composeSection = new FormSectionWidget(this);
    composeBox_ = composeSection;
    describe_ = new QLineEdit;
    describe_->setPlaceholderText(localized("network.rule.describe.prompt"));
    fitPlaceholder(describe_);
    describe_->setAccessibleName(localized("network.rule.describe"));
    compose_ = new QPushButton(QtSymbolIcons::icon("sparkles"), localized("network.rule.compose"));
    composeError_ = captionLabel(QString(), nullptr);
    setLabelColor(composeError_, Palette::orange);
    composeSection->addRow(describe_);
    composeSection->addRow(compose_);
    composeSection->addRow(composeError_);
    composeSection->setFooter(localized("network.rule.describe.footer"));
    layout->addWidget(composeSection);
    connect(describe_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setDescribeText(t.toStdString()); });
    // Return does not pass through the button and its enabled state, so startCompose() checks
    // canCompose() itself.
    connect(describe_, &QLineEdit::returnPressed, this, [this] { startCompose(); });
    connect(compose_, &QPushButton::clicked, this, [this] { startCompose(); });

    // The rule.
    auto* main_section = new FormSectionWidget(this);
    auto* grid = new QWidget;
    auto* form = new QFormLayout(grid);
    form->setContentsMargins(0, 0, 0, 0);
    // Widgets made without a parent here get one when the form layout of the grid takes them in.
    matchKind_ = new QComboBox;
    // Each item carries its enum value as data. The handler and refresh() go by that value, so the
    // order of the items can change freely.
    for (MatchKind kind : matchKindAllCases) matchKind_->addItem(localized(harrowmet::title(kind)), static_cast<int>(kind));
    form->addRow(localized("network.rule.matchType"), matchKind_);
    addressLabel_ = new QLabel;
    address_ = new QLineEdit;
    form->addRow(addressLabel_, address_);
    localHint_ = captionLabel(localized("network.rule.localNetwork.hint"), nullptr);
    form->addRow(localHint_);
    port_ = new QLineEdit;
    port_->setPlaceholderText(localized("network.add.port.prompt"));
    fitPlaceholder(port_);
    form->addRow(localized("network.add.port"), port_);
    main_section->addRow(grid);
    hostFooter_ = captionLabel(QString(), nullptr);
    main_section->setFooterWidget(hostFooter_);
    layout->addWidget(main_section);
    // activated is emitted for a choice by the user and not for setCurrentIndex(), so a redraw
    // does not come back as an edit; the isRefreshing_ flag guards the same path a second time.
    connect(matchKind_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (!isRefreshing_) model_->setMatchKind(static_cast<MatchKind>(matchKind_->itemData(index).toInt()));
    });
    // textEdited, unlike textChanged, stays silent on setText(), so a proposal written by
    // refresh() is not reported to the model as typing.
    connect(address_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setAddressText(t.toStdString()); });
    connect(port_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setPortText(t.toStdString()); });
    // This reaches save() even while the Save button is disabled, which is why save() asks for the
    // rule again.
    connect(address_, &QLineEdit::returnPressed, this, [this] { save(); });
    connect(port_, &QLineEdit::returnPressed, this, [this] { save(); });

    advancedToggle_ = new QToolButton(this);
    advancedToggle_->setText(localized("network.add.advanced"));
    advancedToggle_->setCheckable(true);
    advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedToggle_->setArrowType(Qt::RightArrow);
    advancedToggle_->setAutoRaise(true);
    layout->addWidget(advancedToggle_);
    auto* advancedSection = new FormSectionWidget(this);
    auto* advancedGrid = new QWidget;
    auto* advancedForm = new QFormLayout(advancedGrid);
    advancedForm->setContentsMargins(0, 0, 0, 0);
    note_ = new QLineEdit;
    note_->setPlaceholderText(localized("network.rule.note.prompt"));
    fitPlaceholder(note_);
    advancedForm->addRow(localized("network.rule.note"), note_);
    transport_ = new QComboBox;
    for (NetworkProtocol p : networkProtocolAllCases) transport_->addItem(localized(harrowmet::title(p)), static_cast<int>(p));
    advancedForm->addRow(localized("network.add.protocol"), transport_);
    direction_ = new QComboBox;
    for (NetworkDirection d : networkDirectionAllCases) direction_->addItem(localized(harrowmet::title(d)), static_cast<int>(d));
    advancedForm->addRow(localized("network.add.direction"), direction_);
    advancedSection->addRow(advancedGrid);
    advanced_ = advancedSection;
    // Folded at first even when the edited rule has a note, a protocol or a direction.
    advanced_->setVisible(false);
    layout->addWidget(advancedSection);
    connect(advancedToggle_, &QToolButton::toggled, this, [this](bool open) {
        advancedToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        advanced_->setVisible(open);
        // Fits the dialog to its content again, so that folding the section gives its height back.
        adjustSize();
    });
    connect(note_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setNote(t.toStdString()); });
    connect(transport_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (!isRefreshing_) model_->setTransport(static_cast<NetworkProtocol>(transport_->itemData(index).toInt()));
    });
    connect(direction_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (!isRefreshing_) model_->setDirection(static_cast<NetworkDirection>(direction_->itemData(index).toInt()));
    });

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(localized("action.cancel"), this);
    save_ = new QPushButton(localized(model_->saveKey()), this);
    save_->setDefault(true);
    // Push buttons in a dialog are auto-default and would take over the Return key when focused.
    // With this off for Cancel and compose, Save stays the default button.
    cancel_->setAutoDefault(false);
    compose_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });

    // The first texts are written before the subscription and do not count as edits. The note has
    // to be filled here because refresh() never writes it.
    address_->setText(QString::fromStdString(model_->addressText()));
    port_->setText(QString::fromStdString(model_->portText()));
    note_->setText(QString::fromStdString(model_->note()));
    // Connected only once all widgets exist, since refresh() uses them without null checks.
    changed_ = model_->changed.connect([this] { refresh(); });
    // The first pass selects the combo box entries and sets the footer, the visibility and the
    // button states, which the code above leaves open.
    refresh();
}

QString NetworkRuleSheetView::hostFooterText() const { return hostFooter_->text(); }
// Asks whether the section would show if the sheet were shown, so the answer also holds before the
// dialog is on screen.
bool NetworkRuleSheetView::isComposeShown() const { return composeBox_->isVisibleTo(this); }

void NetworkRuleSheetView::refresh() {
    isRefreshing_ = true;
    const NetworkRuleSheetModel& m = *model_;
    composeBox_->setVisible(m.showsCompose());
    // Only the description is locked during a request. The rule's fields stay editable, and
    // editing one makes the model drop the reply.
    describe_->setEnabled(!m.isComposing());
    compose_->setText(localized(m.isComposing() ? "ai.insight.thinking" : "network.rule.compose"));
    compose_->setEnabled(m.canCompose());
    composeError_->setText(m.composeError() ? localized(*m.composeError()) : QString());
    composeError_->setVisible(m.composeError().has_value());

    matchKind_->setCurrentIndex(matchKind_->findData(static_cast<int>(m.matchKind())));
    const bool keyword = m.matchKind() == MatchKind::keyword;
    const bool local = m.matchKind() == MatchKind::localNetwork;
    // The local network falls into the address wording here, which does not matter because label
    // and field are hidden for it.
    addressLabel_->setText(localized(keyword ? "network.add.keyword" : "network.add.address"));
    address_->setPlaceholderText(localized(keyword ? "network.add.keyword.prompt" : "network.add.address.prompt"));
    fitPlaceholder(address_);
    addressLabel_->setVisible(!local);
    address_->setVisible(!local);
    localHint_->setVisible(local);
    // Only text the user did not type is written back (a proposal), so typing keeps the cursor.
    const QString address = QString::fromStdString(m.addressText());
    // After the user types "exam" the model holds "exam" too, so nothing is written; a proposed
    // "example.com" differs and replaces the text. An unconditional setText() would move the
    // cursor to the end on each key press.
    if (address_->text() != address) address_->setText(address);
    const QString port = QString::fromStdString(m.portText());
    if (port_->text() != port) port_->setText(port);

    if (const std::optional<LocalizedText> footer = m.hostFooter()) {
        // Both answers come from the same recognized() result, so the warning sign and orange go
        // with the invalid text, and the check mark and green with a kind title.
        const bool invalid = m.isHostInvalid();
        hostFooter_->setText((invalid ? QStringLiteral("\u26A0 ") : QStringLiteral("\u2713 ")) + localized(*footer));
        setLabelColor(hostFooter_, invalid ? Palette::orange : Palette::green);
        hostFooter_->setVisible(true);
    } else {
        hostFooter_->clear();
        hostFooter_->setVisible(false);
    }
    transport_->setCurrentIndex(transport_->findData(static_cast<int>(m.transport())));
    direction_->setCurrentIndex(direction_->findData(static_cast<int>(m.direction())));
    // This covers the port as well, so Save can be disabled while the footer shows a green host.
    save_->setEnabled(m.canSave());
    isRefreshing_ = false;
}

void NetworkRuleSheetView::startCompose() {
    if (!model_->canCompose()) return;
    // The coroutine uses the model's members after it resumes, and the sheet may be closed by
    // then, so the task is given shared ownership of the model.
    spawn(main_, keepingAlive(model_, model_->compose()));
}

void NetworkRuleSheetView::save() {
    const std::optional<NetworkRule> rule = model_->rule();
    if (!rule) return;
    // Taken out and emptied before the call, so a second save() cannot deliver the rule twice.
    // That can happen with one Return key, which emits returnPressed and may then also click the
    // default button. The explicit null is needed because a moved-from std::function has an
    // unspecified state.
    auto onSave = std::move(onSave_);
    onSave_ = nullptr;
    if (onSave) onSave(*rule);
    // Closing comes last, so the caller already has the rule when the dialog reports that it was
    // accepted.
    accept();
}

}  // namespace harrowmet
