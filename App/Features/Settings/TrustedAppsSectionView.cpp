/*
 * Builds the settings section for trusted applications and refills its changing parts from the
 * model. The constructor lays out the fixed rows once: a checkbox, an empty-state caption, a
 * container for the list and a tool button with a menu. refresh() then reads the model and fills
 * the container and the menu, which is why the constructor ends by calling it. Clicks go to the
 * model or to the callback and leave the rows as they are, so it takes another refresh() to show a
 * change. The accessors read back what refresh() stored on the row widgets.
 */
#include "Features/Settings/TrustedAppsSectionView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "Features/Applications/List/QtApplicationRowDelegate.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

TrustedAppsSectionView::TrustedAppsSectionView(TrustedAppsModel& model, AlertPresenter& alerts, QWidget* parent)
    : FormSectionWidget(parent), model_(model), alerts_(alerts) {
    setHeader(localized("settings.trusted"), "settings.trusted.info");
    setFooter(localized("settings.trusted.footer"));

    auto* appleRow = new QWidget;
    auto* appleLayout = new QVBoxLayout(appleRow);
    appleLayout->setContentsMargins(12, 6, 12, 6);
    appleLayout->setSpacing(2);
    apple_ = new QCheckBox(localized("settings.trusted.apple"));
    QLabel* hint = captionLabel(localized("settings.trusted.apple.hint"), nullptr);
    hint->setWordWrap(true);
    hint->setContentsMargins(24, 0, 0, 0);
    appleLayout->addWidget(apple_);
    appleLayout->addWidget(hint);
    addRow(appleRow);

    empty_ = captionLabel(localized("settings.trusted.empty"), nullptr);
    empty_->setContentsMargins(12, 6, 12, 6);
    addRow(empty_);

    list_ = new QWidget;
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(0);
    addRow(list_);

    auto* addRowWidget = new QWidget;
    auto* addLayout = new QHBoxLayout(addRowWidget);
    addLayout->setContentsMargins(8, 4, 12, 6);
    add_ = new QToolButton;
    add_->setText(localized("settings.trusted.add"));
    add_->setIcon(QtSymbolIcons::icon("plus"));
    add_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    add_->setAutoRaise(true);
    add_->setPopupMode(QToolButton::InstantPopup);
    add_->setMenu(new QMenu(add_));
    addLayout->addWidget(add_);
    addLayout->addStretch(1);
    addRow(addRowWidget);

    // The callback is looked up when the box is toggled, so it may be assigned after construction;
    // while it is unset a toggle is ignored.
    connect(apple_, &QCheckBox::toggled, this, [this](bool on) {
        if (onTrustsAppleChanged) onTrustsAppleChanged(on);
    });
    refresh();
}

void TrustedAppsSectionView::setTrustsApple(bool on) {
    // Without the blocker, setting the box from code would emit toggled and come back through
    // onTrustsAppleChanged as if the user had turned it.
    const QSignalBlocker blocker(apple_);
    apple_->setChecked(on);
}

void TrustedAppsSectionView::refresh() {
    const std::vector<TrustedAppsModel::Row> trusted = model_.trusted();
    empty_->setVisible(trusted.empty());
    // takeAt() hands over the layout item, which has to be deleted here. The widget goes through
    // deleteLater() instead, so a refresh that runs during a remove button's click does not
    // destroy the button while it is still emitting.
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (const TrustedAppsModel::Row& row : trusted) {
        auto* line = new QWidget(list_);
        // listedNames() and lockCaptions() read these two properties back by name, so a renamed
        // property has to change there too.
        line->setProperty("trustedName", QString::fromStdString(row.name));
        line->setProperty("lockCaption", row.isOverriddenByLock);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(12, 4, 8, 4);
        auto* icon = new QLabel(line);
        icon->setPixmap(QtApplicationRowDelegate::applicationIcon(model_.icon(row.record)).pixmap(22, 22));
        icon->setFixedSize(22, 22);
        layout->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* name = new QLabel(QString::fromStdString(row.name), line);
        // A label left to detect the format itself would render markup found in an application's
        // name.
        name->setTextFormat(Qt::PlainText);
        texts->addWidget(name);
        if (row.isOverriddenByLock) {
            QLabel* lock = captionLabel(localized("settings.trusted.overriddenByLock"), line);
            setLabelColor(lock, Palette::orange);
            texts->addWidget(lock);
        }
        layout->addLayout(texts, 1);
        auto* remove = new QToolButton(line);
        remove->setObjectName(QStringLiteral("removeTrusted"));
        remove->setIcon(QtSymbolIcons::icon("minus.circle"));
        remove->setAutoRaise(true);
        remove->setAccessibleName(localized("applications.untrust"));
        remove->setToolTip(localized("applications.untrust"));
        // The handler takes a copy, because row refers to a vector that ends with this call while
        // the button lives on.
        const AppIdentity identity = row.record.identity();
        connect(remove, &QToolButton::clicked, this, [this, identity] { model_.untrust(identity); });
        layout->addWidget(remove);
        listLayout_->addWidget(line);
    }
    list_->setVisible(!trusted.empty());

    const std::vector<TrustedAppsModel::Row> candidates = model_.candidates();
    QMenu* menu = add_->menu();
    // Clearing also deletes the actions the menu owns, and their connections with them, so an old
    // candidate cannot fire.
    menu->clear();
    for (const TrustedAppsModel::Row& candidate : candidates) {
        QAction* action = menu->addAction(QString::fromStdString(candidate.name));
        const AppRecord record = candidate.record;
        connect(action, &QAction::triggered, this, [this, record] { model_.trust(record); });
    }
    // The parent is the row widget the constructor laid the button out in, so the whole row with
    // its margins disappears and not just the button.
    add_->parentWidget()->setVisible(!candidates.empty());

    // The flag keeps a second refresh from stacking another alert on the open one. It is lowered
    // before dismissRefusal(), so a refresh that runs inside the dismissal can already present a
    // new refusal.
    if (auto alert = model_.refusalAlert(); alert && !isAlertShown_) {
        isAlertShown_ = true;
        // The answer may come after this view was deleted; the guarded pointer is null then and
        // nothing is touched.
        alerts_.present(std::move(*alert), [self = QPointer<TrustedAppsSectionView>(this)](std::size_t) {
            if (!self) return;
            self->isAlertShown_ = false;
            self->model_.dismissRefusal();
        });
    }
}

QStringList TrustedAppsSectionView::listedNames() const {
    QStringList names;
    for (int i = 0; i < listLayout_->count(); ++i)
        if (QWidget* w = listLayout_->itemAt(i)->widget()) names << w->property("trustedName").toString();
    return names;
}

QList<bool> TrustedAppsSectionView::lockCaptions() const {
    QList<bool> captions;
    for (int i = 0; i < listLayout_->count(); ++i)
        if (QWidget* w = listLayout_->itemAt(i)->widget()) captions << w->property("lockCaption").toBool();
    return captions;
}

QToolButton* TrustedAppsSectionView::removeButton(int row) const {
    // Rows count from 0 in the order of model_.trusted(). With two applications listed, 0 and 1
    // give a button while -1 and 2 give null.
    if (row < 0 || row >= listLayout_->count()) return nullptr;
    QWidget* w = listLayout_->itemAt(row)->widget();
    return w ? w->findChild<QToolButton*>(QStringLiteral("removeTrusted")) : nullptr;
}

}  // namespace harrowmet
