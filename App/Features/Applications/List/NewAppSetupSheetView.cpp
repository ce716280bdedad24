/*
 * Builds the setup dialog once in the constructor and afterwards only changes what its widgets
 * show. Clicks are passed to the model, whose changed callback runs refresh() to copy the model's
 * state into the buttons and labels. Asking the assistant and applying run as coroutines in scope_
 * on the main executor. Closing comes back through the model's onClose, for Apply as well as for
 * Skip.
 */
#include "Features/Applications/List/NewAppSetupSheetView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Features/Applications/List/QtApplicationRowDelegate.h"
#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {
namespace {

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont small = label->font();
    // Scaled from the label's own font, so it follows the user's font size: 10 points become 8.5.
    small.setPointSizeF(small.pointSizeF() * 0.85);
    label->setFont(small);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

// Puts the preset's name on the first line and its hint on the second, within one button.
QString presetLabel(ProtectionPreset preset) {
    return localized(title(preset)) + QStringLiteral("\n") + localized(hint(preset));
}

}  // namespace

// The model gets a copy of the record, because the icon and the identifier below are still read
// from the parameter.
NewAppSetupSheetView::NewAppSetupSheetView(AppRecord record, const ApplicationsServices& services, QWidget* parent)
    : QDialog(parent),
      mainExecutor_(services.mainExecutor),
      model_(record, services.store, services.discovery, services.endpointPending(), services.assistant) {
    setWindowTitle(QString::fromStdString(model_.name()));
    auto* layout = new QVBoxLayout(this);
    // As large as its texts in either language need: no preset's name or hint is cut, and the sheet
    // grows when the isolation warning or the assistant's reason appears.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(QtApplicationRowDelegate::applicationIcon(services.registry.icon(record)).pixmap(36, 36));
    header->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* name = new QLabel(QString::fromStdString(model_.name()), this);
    QFont headline = name->font();
    headline.setWeight(QFont::DemiBold);
    name->setFont(headline);
    names->addWidget(name);
    names->addWidget(caption(QString::fromStdString(record.identity().bundleIdentifier()), this));
    header->addLayout(names, 1);
    layout->addLayout(header);
    auto* subtitle = new QLabel(localized("applications.setup.subtitle"), this);
    subtitle->setWordWrap(true);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    // The sheet's usual width; wider where a language's preset texts need it.
    subtitle->setMinimumWidth(400);
    layout->addWidget(subtitle);

    auto* rows = new QVBoxLayout;
    rows->setSpacing(2);
    for (ProtectionPreset preset : model_.presets()) {
        auto* button = new QPushButton(presetLabel(preset), this);
        button->setCheckable(true);
        button->setFlat(true);
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 6px 8px; }"
                                             "QPushButton:checked { background: rgba(47,116,208,0.10); border-radius: 6px; }"));
        // Given separately so that assistive tools get the name and the hint as two things, not as
        // one text of two lines.
        button->setAccessibleName(localized(title(preset)));
        button->setAccessibleDescription(localized(hint(preset)));
        connect(button, &QPushButton::clicked, this, [this, preset] { model_.choose(preset); });
        // Lets refresh() find the button of each preset. The dialog owns the buttons as their
        // parent; the map only points to them.
        presets_[preset] = button;
        rows->addWidget(button);
    }
    layout->addLayout(rows);

    warning_ = new QLabel(localized("preset.fullIsolation.confirm.noProcessGuard"), this);
    warning_->setWordWrap(true);
    QPalette orange = warning_->palette();
    // A label draws its text with the WindowText role, so only that colour is replaced and the
    // rest of the palette stays.
    orange.setColor(QPalette::WindowText, qColor(Palette::orange, orange));
    warning_->setPalette(orange);
    layout->addWidget(warning_);
    // Created empty and kept in the layout; refresh() shows it once the assistant has given a
    // reason or an error.
    reason_ = caption(QString(), this);
    layout->addWidget(reason_);
    failure_ = new QLabel(localized("applications.setup.failed"), this);
    failure_->setWordWrap(true);
    QPalette red = failure_->palette();
    red.setColor(QPalette::WindowText, qColor(Palette::red, red));
    failure_->setPalette(red);
    layout->addWidget(failure_);
    layout->addStretch(1);
    layout->addWidget(caption(localized("applications.setup.buttons.note"), this));

    auto* buttons = new QHBoxLayout;
    ask_ = new QPushButton(QtSymbolIcons::icon("sparkles"), localized("applications.setup.askAI"), this);
    ask_->setAccessibleName(localized("applications.setup.askAI"));
    buttons->addWidget(ask_);
    buttons->addStretch(1);
    skip_ = new QPushButton(localized("applications.setup.skip"), this);
    apply_ = new QPushButton(localized("applications.setup.apply"), this);
    // Push buttons in a dialog are auto-default unless told otherwise, which lets Enter press
    // them. It is switched off for Apply and Skip, so that Enter alone does not decide through
    // them.
    apply_->setDefault(false);
    apply_->setAutoDefault(false);
    skip_->setAutoDefault(false);
    buttons->addWidget(skip_);
    buttons->addWidget(apply_);
    layout->addLayout(buttons);

    model_.changed = [this] { refresh(); };
    model_.onClose = [this] {
        // onClose can be called from inside the model's apply(), so closing waits for the next
        // turn of the event loop, when that call has been left. With this as context the timer
        // does not fire after the dialog is destroyed, and the visibility test keeps a dialog that
        // is already closed from being accepted again.
        QTimer::singleShot(0, this, [this] {
            if (isVisible()) QDialog::accept();
        });
    };
    connect(ask_, &QPushButton::clicked, this, [this] { scope_.spawn(mainExecutor_, model_.askAI()); });
    connect(skip_, &QPushButton::clicked, this, [this] { model_.skip(); });
    connect(apply_, &QPushButton::clicked, this, [this] { scope_.spawn(mainExecutor_, model_.runApply()); });
    // The model has announced nothing yet, so the first state is drawn here: noNetwork checked,
    // and the warning, reason and failure hidden.
    refresh();
}

NewAppSetupSheetView::~NewAppSetupSheetView() = default;

void NewAppSetupSheetView::reject() {
    // Escape is Skip, but not while Apply runs.
    if (model_.isApplying()) return;
    // The base class's reject() is not called. Skipping reaches onClose and ends in accept(), so
    // the dialog's result code does not tell Skip from Apply.
    model_.skip();
}

void NewAppSetupSheetView::refresh() {
    for (auto& [preset, button] : presets_) button->setChecked(model_.chosen() == preset);
    // Shown only for full isolation while the endpoint is pending, so choosing another preset
    // hides it again.
    warning_->setVisible(model_.showsNoProcessGuard());
    reason_->setVisible(model_.aiReason().has_value());
    if (model_.aiReason()) reason_->setText(QStringLiteral("✦ ") + localized(*model_.aiReason()));
    failure_->setVisible(model_.didFail());
    ask_->setVisible(model_.showsAskAI());
    // Only the ask button is blocked while the assistant thinks; the presets stay usable, so the
    // user can still overrule the answer.
    ask_->setEnabled(!model_.isAsking());
    skip_->setEnabled(!model_.isApplying());
    apply_->setEnabled(!model_.isApplying());
}

}  // namespace harrowmet
