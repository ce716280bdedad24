/*
 * Builds the folder permission dialog and keeps its widgets in step with the model. A user's
 * change goes to the model first, then refresh() writes the whole model state back to the picker,
 * both groups of switches and the footer. The isRefreshing_ flag keeps those writes from being
 * taken for user input. Nothing leaves the dialog until save() hands over the model's result.
 */
#include "Features/Applications/Files/FolderPermissionSheetView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

FolderPermissionSheetView::FolderPermissionSheetView(FolderSheetSubject subject,
                                                     std::function<void(FolderSheetSubject)> onSave, QWidget* parent)
    : QDialog(parent), model_(std::move(subject)), onSave_(std::move(onSave)) {
    setWindowTitle(localized("file.permission.title"));
    setFixedWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    auto* title = new QLabel(localized("file.permission.title"), this);
    QFont headline = title->font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    layout->addWidget(title);
    auto* path = captionLabel(QString(), this);
    path->setWordWrap(false);
    const QString pathText = QString::fromStdString(model_.subject().rule.path.string());
    // The label is cut in the middle so that both the start of a long path and its last folder
    // stay readable; 380 pixels fit inside the fixed width of 420. The tooltip has the full path.
    path->setText(path->fontMetrics().elidedText(pathText, Qt::ElideMiddle, 380));
    path->setToolTip(pathText);
    layout->addWidget(path);

    // Base permission.
    auto* base = new FormSectionWidget(this);
    auto* pickerRow = new QWidget;
    auto* pickerLine = new QHBoxLayout(pickerRow);
    pickerLine->setContentsMargins(0, 0, 0, 0);
    pickerLine->addWidget(new QLabel(localized("file.permission.base")), 1);
    picker_ = new QComboBox;
    picker_->setAccessibleName(localized("file.permission.base"));
    pickerLine->addWidget(picker_);
    base->addRow(pickerRow);
    layout->addWidget(base);
    footer_ = captionLabel(localized("file.permission.ask.footer"), this);
    layout->addWidget(footer_);
    // QComboBox emits activated only for a user's choice, not for setCurrentIndex. The permission
    // comes from the item's data rather than its position, as refresh() may rebuild the entries.
    connect(picker_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (isRefreshing_ || index < 0) return;
        model_.choose(static_cast<FilePermission>(picker_->itemData(index).toInt()));
        refresh();
    });

    const auto makeSwitch = [this](FileOperation operation, QWidget* parent) {
        auto* box = new QCheckBox(localized(harrowmet::title(operation)), parent);
        // Unlike activated, toggled also fires when code calls setChecked. Without the flag, a
        // refresh would write half-updated switches back into the model and call itself again.
        connect(box, &QCheckBox::toggled, this, [this, operation](bool on) {
            if (isRefreshing_) return;
            model_.setOperation(operation, on);
            refresh();
        });
        return box;
    };

    auto* independent = new FormSectionWidget(this);
    independent->setHeader(localized("file.permission.independent"));
    // These operations have a second switch in the advanced group. Both edit the same bit in the
    // model, and the refresh after each toggle brings the other one along.
    for (FileOperation operation : {FileOperation::delete_, FileOperation::rename, FileOperation::execute}) {
        independent_[operation] = makeSwitch(operation, nullptr);
        independent->addRow(independent_[operation]);
    }
    layout->addWidget(independent);

    advancedToggle_ = new QToolButton(this);
    advancedToggle_->setText(localized("file.permission.advanced"));
    advancedToggle_->setCheckable(true);
    advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedToggle_->setArrowType(Qt::RightArrow);
    advancedToggle_->setAutoRaise(true);
    layout->addWidget(advancedToggle_);
    auto* advanced = new FormSectionWidget(this);
    for (FileOperation operation : fileOperationAllCases) {
        advanced_[operation] = makeSwitch(operation, nullptr);
        advanced->addRow(advanced_[operation]);
    }
    advancedBox_ = advanced;
    advancedBox_->setVisible(false);
    layout->addWidget(advanced);
    // The width is fixed, so adjustSize() changes only the height, giving the folded group's space
    // back when it closes.
    connect(advancedToggle_, &QToolButton::toggled, this, [this](bool open) {
        advancedToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        advancedBox_->setVisible(open);
        adjustSize();
    });

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(localized("action.cancel"), this);
    save_ = new QPushButton(localized("action.save"), this);
    save_->setDefault(true);
    save_->setAutoDefault(true);
    // A focused auto-default button would take over the Enter key; with this off, Enter still
    // saves while Cancel has the focus.
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    // Must come after every widget is made: refresh() uses the picker, the footer and both switch
    // maps without null checks.
    refresh();
}

// Gives null for an operation outside the independent group, whereas advancedSwitch() throws
// std::out_of_range for one it has no switch for.
QCheckBox* FolderPermissionSheetView::independentSwitch(FileOperation operation) const {
    const auto found = independent_.find(operation);
    return found == independent_.end() ? nullptr : found->second;
}

QCheckBox* FolderPermissionSheetView::advancedSwitch(FileOperation operation) const { return advanced_.at(operation); }

// isVisibleTo() asks whether the footer would show once the sheet does, so the text can be read
// before the dialog is opened.
QString FolderPermissionSheetView::footerText() const { return footer_->isVisibleTo(this) ? footer_->text() : QString(); }

void FolderPermissionSheetView::refresh() {
    isRefreshing_ = true;
    const std::vector<FilePermission> entries = model_.pickerEntries();
    // The entries change only when custom comes or goes, between five and six items. Otherwise the
    // list is left alone and just the selection moves.
    bool same = picker_->count() == static_cast<int>(entries.size());
    for (int i = 0; same && i < picker_->count(); ++i)
        same = picker_->itemData(i).toInt() == static_cast<int>(entries[static_cast<std::size_t>(i)]);
    if (!same) {
        picker_->clear();
        for (FilePermission p : entries) picker_->addItem(localized(harrowmet::title(p)), static_cast<int>(p));
    }
    // The lookup finds its item because pickerEntries() adds custom whenever that is current.
    // Switching read on while the rest is asked moves the picker from ask to readOnly, yet the
    // footer stays, as it follows the flag and not the permission.
    picker_->setCurrentIndex(picker_->findData(static_cast<int>(model_.currentPermission())));
    for (auto& [operation, box] : independent_) box->setChecked(model_.isOn(operation));
    for (auto& [operation, box] : advanced_) box->setChecked(model_.isOn(operation));
    footer_->setVisible(model_.showsAskFooter());
    isRefreshing_ = false;
}

void FolderPermissionSheetView::save() {
    // The result goes first; closing after it.
    auto onSave = std::move(onSave_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly; a second
    // save() then finds no callback and hands over nothing.
    onSave_ = nullptr;
    if (onSave) onSave(model_.result());
    accept();
}

}  // namespace harrowmet
