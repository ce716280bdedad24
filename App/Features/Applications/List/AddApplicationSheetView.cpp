/*
 * Shows the add-application model as a dialog with a search field, a list and two buttons. User
 * input goes to the model, which answers through three callbacks: changed redraws the list, onPick
 * passes the path on, and onClose closes the dialog. The callbacks are connected before load()
 * starts the scan. Each list item carries its path, which is what a pick sends back and what
 * refresh() compares.
 */
#include "Features/Applications/List/AddApplicationSheetView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Features/Applications/List/QtApplicationRowDelegate.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

AddApplicationSheetView::AddApplicationSheetView(std::shared_ptr<const AppBundleInspector> inspector,
                                                 std::set<std::string> registeredPaths, std::set<std::string> registeredBundleIDs,
                                                 Executor& mainExecutor, Executor& background, FileChooser& chooser,
                                                 std::string browseFolder, QWidget* parent)
    : QDialog(parent),
      model_(std::move(inspector), std::move(registeredPaths), std::move(registeredBundleIDs), mainExecutor, background, chooser,
             std::move(browseFolder)) {
    setWindowTitle(localized("applications.add.title"));
    // Opens at its usual size; its texts in either language set how small it may get.
    resize(420, 460);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* title = new QLabel(localized("applications.add.title"), this);
    QFont headline = title->font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    title->setContentsMargins(16, 14, 16, 8);
    layout->addWidget(title);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(localized("applications.search.prompt"));
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(16, 0, 16, 8);
    searchRow->addWidget(search_);
    layout->addLayout(searchRow);
    list_ = new QListWidget(this);
    list_->setMinimumHeight(280);
    list_->setIconSize(QSize(24, 24));
    list_->setFrameShape(QFrame::NoFrame);
    layout->addWidget(list_, 1);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 10, 16, 12);
    browse_ = new QPushButton(localized("applications.add.browse"), this);
    auto* cancel = new QPushButton(localized("action.cancel"), this);
    buttons->addWidget(browse_);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    model_.changed = [this] { refresh(); };
    // The dialog's own onPick is looked up at the time of the pick, so the owner can set it after
    // construction.
    model_.onPick = [this](const std::string& path) {
        if (onPick) onPick(path);
    };
    model_.onClose = [this] {
        // Closing waits for the next turn of the event loop, so the list or button signal that led
        // here finishes first. After Escape the dialog is already hidden and the visibility test
        // skips accept(). Having this as context drops the timer if the dialog is destroyed
        // earlier.
        QTimer::singleShot(0, this, [this] {
            if (isVisible()) accept();
        });
    };
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { model_.setSearchText(text.toStdString()); });
    // Enter on a row arrives as itemActivated. On desktops that activate with a single click, one
    // click emits this and itemClicked as well; the model ignores the second pick.
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        model_.pickRow(item->data(Qt::UserRole).toString().toStdString());
    });
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        model_.pickRow(item->data(Qt::UserRole).toString().toStdString());
    });
    connect(browse_, &QPushButton::clicked, this, [this] { model_.browse(); });
    // Cancel takes the model's path too and so ends in accept(). The dialog's result code
    // therefore does not tell a pick from a cancel; only onPick does.
    connect(cancel, &QPushButton::clicked, this, [this] { model_.cancel(); });
    // Escape closes the sheet without a pick.
    connect(this, &QDialog::rejected, this, [this] { model_.cancel(); });
    // Comes last because a model without an inspector calls changed from within load(), and
    // refresh() needs the list by then.
    model_.load();
}

void AddApplicationSheetView::refresh() {
    const auto shown = model_.filtered();
    // Rebuilt only when the candidates shown change.
    bool same = list_->count() == static_cast<int>(shown.size());
    // Paths are compared in order: typing one more letter that still matches the same rows leaves
    // the list untouched, with its selection and scroll position. Before the scan ends both sides
    // are empty and nothing is built.
    for (int i = 0; same && i < list_->count(); ++i)
        same = list_->item(i)->data(Qt::UserRole).toString().toStdString() == shown[static_cast<std::size_t>(i)].path;
    if (same) return;
    list_->clear();
    for (const auto& candidate : shown) {
        auto* item = new QListWidgetItem(QtApplicationRowDelegate::applicationIcon(candidate.icon),
                                         QString::fromStdString(candidate.name), list_);
        // Two entries may share a display name, so the path is what identifies a row.
        item->setData(Qt::UserRole, QString::fromStdString(candidate.path));
        item->setToolTip(QString::fromStdString(candidate.path));
    }
}

}  // namespace harrowmet
