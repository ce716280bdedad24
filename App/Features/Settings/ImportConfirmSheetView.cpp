/*
 * Builds the whole dialog in its constructor, turning the model's summary lines into labels and
 * wiring up to three buttons. The model is read during construction and not kept, so the sheet
 * shows the state at that moment. Replace runs the apply callback and closes with accepted, Cancel
 * closes with rejected, and the review button leaves the sheet open.
 */
#include "Features/Settings/ImportConfirmSheetView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {

ImportConfirmSheetView::ImportConfirmSheetView(const ImportConfirmModel& model, std::function<void()> onApply,
                                               std::function<void()> onReview, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(localized("settings.rules.import.confirm.title"));
    setMinimumSize(480, 360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    auto* titleLine = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(QIcon::fromTheme(QStringLiteral("document-import"), QtSymbolIcons::icon("folder")).pixmap(20, 20));
    auto* title = new QLabel(localized("settings.rules.import.confirm.title"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    titleLine->addWidget(icon);
    titleLine->addWidget(title, 1);
    layout->addLayout(titleLine);

    QLabel* warning = captionLabel(localized("settings.rules.import.replaceWarning"), this);
    warning->setWordWrap(true);
    layout->addWidget(warning);

    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("importSummary"));
    // The selector matches the object name set above, so the tint and rounded corners apply to the
    // frame and not to the labels inside it; change both names together.
    box->setStyleSheet(QStringLiteral("#importSummary { background: rgba(128,128,128,0.12); border-radius: 6px; }"));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(10, 10, 10, 10);
    boxLayout->setSpacing(4);
    for (const LocalizedText& line : model.summaryLines()) {
        auto* label = new QLabel(localized(line));
        label->setWordWrap(true);
        boxLayout->addWidget(label);
        // Kept for summaryTexts(); the labels belong to the box through its layout.
        lines_.push_back(label);
    }
    layout->addWidget(box);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    // Without a callback review_ stays null, and so does what reviewButton() returns.
    if (onReview) {
        review_ = new QPushButton(QtSymbolIcons::icon("sparkles"), localized("settings.rules.import.review"));
        // Push buttons in a dialog are auto-default and would take over Enter when focused.
        // Turning this off here and on Cancel leaves Replace as the default button.
        review_->setAutoDefault(false);
        connect(review_, &QPushButton::clicked, this, [onReview] { onReview(); });
        buttons->addWidget(review_);
    }
    buttons->addStretch(1);
    cancel_ = new QPushButton(localized("action.cancel"));
    cancel_->setAutoDefault(false);
    replace_ = new QPushButton(localized("settings.rules.import.confirm.replace"));
    replace_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(replace_);
    layout->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // The callback runs before accept(), so the replacement has been started by the time the
    // dialog reports its result. An empty callback just closes the sheet.
    connect(replace_, &QPushButton::clicked, this, [this, onApply = std::move(onApply)] {
        if (onApply) onApply();
        accept();
    });
}

QStringList ImportConfirmSheetView::summaryTexts() const {
    QStringList texts;
    for (QLabel* label : lines_) texts << label->text();
    return texts;
}

}  // namespace harrowmet
