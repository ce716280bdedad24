/*
 * Builds the proxy bridge section from Qt widgets once and afterwards updates those same widgets
 * from the model. Edits flow from widget signals into the model's setters, and refresh() carries
 * the model's state back. The view does not connect to the model's changed signal itself, so its
 * holder has to call refresh() after a change. The free functions at the top build rows and
 * captions and can be used by other forms.
 */
#include "Features/Settings/ProxyBridgeSectionView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

// Adding the control to the row's layout also makes the row its parent, so the control is deleted
// with the row.
QWidget* settingsRow(const QString& title, QWidget* control, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 6, 12, 6);
    auto* label = new QLabel(title, row);
    label->setWordWrap(true);
    // Stretch 1 against 0 gives all spare width to the title, which keeps the control at its own
    // width at the trailing end.
    layout->addWidget(label, 1);
    layout->addWidget(control, 0, Qt::AlignVCenter);
    return row;
}

QLabel* warningLabel(QWidget* parent) {
    QLabel* label = captionLabel(QString(), parent);
    label->setWordWrap(true);
    setLabelColor(label, Palette::orange);
    label->setContentsMargins(12, 0, 12, 6);
    // Hidden explicitly, so showing the surrounding widget does not bring up an empty caption;
    // showCaption() makes it visible.
    label->hide();
    return label;
}

void showCaption(QLabel* label, const std::optional<LocalizedText>& text) {
    label->setText(text ? localized(*text) : QString());
    label->setVisible(text.has_value());
}

ProxyBridgeSectionView::ProxyBridgeSectionView(ProxyBridgeSectionModel& model, QWidget* parent)
    : FormSectionWidget(parent), model_(model) {
    setHeader(localized("settings.proxyBridge"));
    setFooter(localized("settings.proxyBridge.footer"));
    // The widgets are made without a parent. Each gets one when it is put into a layout already
    // installed on a widget, and is owned by that widget from then on.
    enable_ = new QCheckBox(localized("settings.proxyBridge.enable"));
    auto* enableRow = new QWidget;
    auto* enableLayout = new QHBoxLayout(enableRow);
    enableLayout->setContentsMargins(12, 6, 12, 6);
    enableLayout->addWidget(enable_);
    addRow(enableRow);

    // Everything below the switch sits in this one widget, so refresh() can show or hide it with a
    // single call.
    details_ = new QWidget;
    auto* details = new QVBoxLayout(details_);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(0);
    endpoint_ = new QLineEdit;
    // The placeholder is a string view, which carries no promise of a terminating null, so its
    // size is passed along.
    endpoint_->setPlaceholderText(QString::fromUtf8(ProxyBridgeSectionModel::endpointPlaceholder.data(),
                                                    static_cast<int>(ProxyBridgeSectionModel::endpointPlaceholder.size())));
    endpoint_->setMinimumWidth(200);
    details->addWidget(settingsRow(localized("settings.proxyBridge.endpoint"), endpoint_));

    auto* secretLine = new QWidget;
    auto* secretLayout = new QHBoxLayout(secretLine);
    secretLayout->setContentsMargins(0, 0, 0, 0);
    secret_ = new QLineEdit;
    secret_->setEchoMode(QLineEdit::Password);
    secret_->setMinimumWidth(200);
    // The row's title is a separate label not tied to this field, so a screen reader needs the
    // name set here.
    secret_->setAccessibleName(localized("settings.proxyBridge.secret"));
    saveSecret_ = new QPushButton(localized("settings.proxyBridge.secret.save"));
    secretLayout->addWidget(secret_, 1, Qt::AlignVCenter);
    secretLayout->addWidget(saveSecret_, 0, Qt::AlignVCenter);
    details->addWidget(settingsRow(localized("settings.proxyBridge.secret"), secretLine));

    enforce_ = new QCheckBox(localized("settings.proxyBridge.enforce"));
    auto* enforceRow = new QWidget;
    auto* enforceLayout = new QHBoxLayout(enforceRow);
    enforceLayout->setContentsMargins(12, 6, 12, 6);
    enforceLayout->addWidget(enforce_);
    details->addWidget(enforceRow);

    chip_ = new StatusChipWidget;
    details->addWidget(settingsRow(localized("settings.proxyBridge.status"), chip_));
    unsupported_ = warningLabel();
    warning_ = warningLabel();
    error_ = warningLabel();
    details->addWidget(unsupported_);
    details->addWidget(warning_);
    details->addWidget(error_);
    addRow(details_);

    // toggled also fires when the code calls setChecked(), which is why refresh() blocks the
    // signals of both switches.
    connect(enable_, &QCheckBox::toggled, this, [this](bool on) { model_.setEnabled(on); });
    connect(enforce_, &QCheckBox::toggled, this, [this](bool on) { model_.setEnforcing(on); });
    // textEdited fires for the user's typing but not for setText(), so refresh() can write the
    // field without feeding the text back. Typing changes only the draft; Return submits it.
    connect(endpoint_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setEndpointDraft(text.toStdString()); });
    connect(endpoint_, &QLineEdit::returnPressed, this, [this] { model_.submitEndpoint(); });
    connect(secret_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setSecretDraft(text.toStdString()); });
    connect(secret_, &QLineEdit::returnPressed, this, [this] { model_.saveSecret(); });
    connect(saveSecret_, &QPushButton::clicked, this, [this] { model_.saveSecret(); });
    // Comes last because it touches every widget made above.
    refresh();
}

void ProxyBridgeSectionView::refresh() {
    const ProxyBridgeState state = model_.state();
    {
        // Without the blockers, setChecked() would send the state just read back to the bridge as
        // if the user had switched it. They end with the braces.
        const QSignalBlocker a(enable_), b(enforce_);
        enable_->setChecked(state.settings.isEnabled);
        enforce_->setChecked(state.settings.isEnforcing);
    }
    details_->setVisible(model_.showsDetails());
    const QString draft = QString::fromStdString(model_.endpointDraft());
    // setText() moves the cursor to the end and drops the undo history, so it is skipped when
    // nothing differs. Otherwise a refresh while the user types in the middle of an address would
    // throw the cursor away.
    if (endpoint_->text() != draft) endpoint_->setText(draft);
    const QString secret = QString::fromStdString(model_.secretDraft());
    // After a successful save the draft is empty, which empties the field here; after a refused
    // one the typed text stays.
    if (secret_->text() != secret) secret_->setText(secret);
    secret_->setPlaceholderText(localized(model_.secretPlaceholder()));
    saveSecret_->setEnabled(model_.canSaveSecret());
    const ProxyBridgeSectionModel::Chip chip = model_.chip();
    chip_->setChip(chip.text, chip.status);
    showCaption(unsupported_, model_.unsupportedCoreWarning());
    showCaption(warning_, model_.enforcementWarning());
    showCaption(error_, model_.errorText());
}

}  // namespace harrowmet
