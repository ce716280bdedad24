/*
 * Builds the page's widgets once in the constructor and afterwards only keeps them in step with
 * the model. User input goes straight to the model's setters; the model answers through its change
 * signal, which schedules a refresh on a later turn of the event loop, and that refresh copies the
 * model's state back into the widgets. The same refresh raises the error alert and the import
 * sheet, so both follow from model state rather than from a click. Loading starts with the first
 * show event, not with construction.
 */
#include "Features/Settings/SettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "Features/Settings/ImportConfirmSheetView.h"
#include "Features/Settings/ProxyBridgeSectionView.h"
#include "Features/Settings/TrustedAppsSectionView.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {
namespace {

// The layout reparents the box to the row, so the box lives and dies with the row.
QWidget* switchRow(QCheckBox* box) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->addWidget(box);
    return row;
}

}  // namespace

// The model is created before any widget because its environment decides which sections are built.
// Sections without an environment leave their pointers null, and the refresh tests those pointers
// before use.
SettingsView::SettingsView(SettingsServices services, AlertPresenter& alerts, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<SettingsFormModel>(std::move(services))), alerts_(alerts) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    form_ = new EditorFormWidget;
    form_->setTitle(localized("sidebar.settings"), QString());
    layout->addWidget(form_);

    // General.
    FormSectionWidget* general = form_->addSection();
    general->setHeader(localized("settings.general"));
    general->setFooter(localized("settings.launchAtLogin.footer"));
    launchAtLogin_ = new QCheckBox(localized("settings.launchAtLogin"));
    general->addRow(switchRow(launchAtLogin_));
    launchAtLoginError_ = warningLabel();
    general->addRow(launchAtLoginError_);

    // Policies.
    FormSectionWidget* policies = form_->addSection();
    policies->setHeader(localized("settings.policies"));
    policies->setFooter(localized("settings.newAppDefault.footer"));
    newApp_ = new QComboBox;
    // Each item carries the enum value as its data, so handlers and refresh match by value and the
    // order of the items is free.
    for (NewAppDefaultBehavior behavior : newAppDefaultBehaviorAllCases)
        newApp_->addItem(localized(SettingsFormModel::title(behavior)), static_cast<int>(behavior));
    policies->addRow(settingsRow(localized("settings.newAppDefault"), newApp_));

    // Enforcement.
    FormSectionWidget* enforcement = form_->addSection();
    enforcement->setHeader(localized("settings.enforcement"));
    enforcement->setFooter(localized("settings.askFallback.footer"));
    fallback_ = new QComboBox;
    fallback_->addItem(localized("settings.askFallback.allow"), static_cast<int>(NetworkVerdict::allow));
    fallback_->addItem(localized("settings.askFallback.block"), static_cast<int>(NetworkVerdict::block));
    enforcement->addRow(settingsRow(localized("settings.askFallback"), fallback_));
    timeout_ = new QComboBox;
    // These items carry no data: the position in the list is the index into askTimeoutChoices, so
    // the two must keep the same order. Picking the third item gives index 2 and so 30 seconds.
    for (double seconds : SettingsFormModel::askTimeoutChoices)
        timeout_->addItem(localized(LocalizedText("settings.askTimeout.seconds %lld", {static_cast<std::int64_t>(seconds)})));
    enforcement->addRow(settingsRow(localized("settings.askTimeout"), timeout_));

    // Activity.
    FormSectionWidget* activity = form_->addSection();
    activity->setHeader(localized("settings.activity"));
    QLabel* retention = captionLabel(localized("settings.activityRetention.recentOnly"), nullptr);
    retention->setWordWrap(true);
    retention->setContentsMargins(12, 8, 12, 8);
    activity->addRow(retention);

    if (model_->hasEnvironment()) {
        FormSectionWidget* notifications = form_->addSection();
        notifications->setHeader(localized("settings.notifications"));
        notifications->setFooter(localized("settings.notifyBlocked.footer"));
        notify_ = new QCheckBox(localized("settings.notifyBlocked"));
        notifications->addRow(switchRow(notify_));
        notifyDenied_ = warningLabel();
        notifications->addRow(notifyDenied_);
        connect(notify_, &QCheckBox::toggled, this, [this](bool on) { model_->setNotifyBlocked(on); });

        if (ProxyBridgeSectionModel* proxy = model_->proxy()) {
            proxy_ = new ProxyBridgeSectionView(*proxy);
            form_->addWidget(proxy_);
        }
        if (TrustedAppsModel* trusted = model_->trusted()) {
            trusted_ = new TrustedAppsSectionView(*trusted, alerts_);
            trusted_->onTrustsAppleChanged = [this](bool on) { model_->setTrustsApple(on); };
            form_->addWidget(trusted_);
            // The trusted list has a change signal of its own; without this subscription a change
            // in trust or in the registry would not redraw the section.
            subscriptions_.push_back(trusted->changed.connect([this] { scheduleRefresh(); }));
        }

        FormSectionWidget* rules = form_->addSection();
        rules->setHeader(localized("settings.rules"));
        rules->setFooter(localized("settings.rules.footer"));
        auto* buttons = new QWidget;
        auto* buttonsLayout = new QHBoxLayout(buttons);
        buttonsLayout->setContentsMargins(12, 6, 12, 6);
        export_ = new QPushButton(localized("settings.rules.export"));
        import_ = new QPushButton(localized("settings.rules.import"));
        buttonsLayout->addWidget(export_);
        buttonsLayout->addWidget(import_);
        buttonsLayout->addStretch(1);
        rules->addRow(buttons);
        connect(export_, &QPushButton::clicked, this, [this] { model_->exportRules(); });
        connect(import_, &QPushButton::clicked, this, [this] { model_->importRules(); });
    }

    // A check box emits toggled for changes made in code as well, which is why the refresh blocks
    // its signals. The combo boxes below use activated, which fires only when the user picks an
    // item.
    connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) { model_->setLaunchAtLogin(on); });
    connect(newApp_, &QComboBox::activated, this, [this](int index) {
        model_->setNewAppBehavior(static_cast<NewAppDefaultBehavior>(newApp_->itemData(index).toInt()));
    });
    connect(fallback_, &QComboBox::activated, this, [this](int index) {
        model_->setAskFallback(static_cast<NetworkVerdict>(fallback_->itemData(index).toInt()));
    });
    connect(timeout_, &QComboBox::activated, this, [this](int index) {
        // Guards the array access, since a combo box uses -1 for no selection.
        if (index >= 0 && index < static_cast<int>(SettingsFormModel::askTimeoutChoices.size()))
            model_->setAskTimeout(SettingsFormModel::askTimeoutChoices[static_cast<std::size_t>(index)]);
    });
    subscriptions_.push_back(model_->changed.connect([this] { scheduleRefresh(); }));
    subscriptions_.push_back(model_->scrollToTrusted.connect([this] {
        // After the layout has settled.
        QTimer::singleShot(0, this, [this] { scrollToTrusted(); });
    }));
    // Fills the widgets at once with the model's initial values, so the page is consistent before
    // the load has run.
    refresh();
}

// Subscriptions go first, so no model signal reaches a page being torn down. The import sheet is a
// child of the window rather than of this page, so it has to be removed by hand; the pointer is
// already null if the sheet was closed and deleted.
SettingsView::~SettingsView() {
    subscriptions_.clear();
    if (sheet_) sheet_->deleteLater();
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt sends a show event each time the page is shown again; only the first may start the load.
    if (hasAppeared_) return;
    hasAppeared_ = true;
    model_->appear();
}

void SettingsView::scheduleRefresh() {
    // Merges bursts: three changes in one turn of the event loop lead to a single refresh.
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refreshNow(); });
}

void SettingsView::refreshNow() {
    // Cleared before the refresh, so a change signalled during it schedules another one instead of
    // being lost.
    isRefreshScheduled_ = false;
    refresh();
}

void SettingsView::refresh() {
    const SettingsFormModel& m = *model_;
    {
        // Blocks signals while values are written, otherwise showing a stored value would be taken
        // for user input and sent back to the model.
        const QSignalBlocker a(launchAtLogin_), b(newApp_), c(fallback_), d(timeout_);
        launchAtLogin_->setChecked(m.launchAtLogin());
        newApp_->setCurrentIndex(newApp_->findData(static_cast<int>(m.newAppBehavior())));
        fallback_->setCurrentIndex(fallback_->findData(static_cast<int>(m.enforcement().askFallbackVerdict)));
        const std::optional<std::size_t> timeout = m.askTimeoutIndex();
        // A stored time-out outside the choices, such as 45 seconds, has no index and leaves the
        // box without a selection.
        timeout_->setCurrentIndex(timeout ? static_cast<int>(*timeout) : -1);
    }
    showCaption(launchAtLoginError_, m.launchAtLoginError());
    if (notify_) {
        const QSignalBlocker blocker(notify_);
        notify_->setChecked(m.notifyBlocked());
        showCaption(notifyDenied_, m.showsNotificationsDenied() ? std::optional(LocalizedText("settings.notifyBlocked.denied"))
                                                                : std::nullopt);
    }
    if (proxy_) proxy_->refresh();
    if (trusted_) {
        trusted_->setTrustsApple(m.enforcement().trustsAndHidesApple);
        trusted_->refresh();
    }
    // The error stays set in the model while the alert is open, so the flag keeps further
    // refreshes from presenting it again.
    if (auto alert = m.errorAlert(); alert && !isErrorShown_) {
        isErrorShown_ = true;
        // The answer may come after the page is gone, hence the guarded pointer instead of a plain
        // one.
        alerts_.present(std::move(*alert), [self = QPointer<SettingsView>(this)](std::size_t) {
            if (!self) return;
            self->isErrorShown_ = false;
            self->model_->dismissError();
        });
    }
    // One sheet at a time: while it is open, later refreshes neither open a second nor hand it a
    // newer confirmation.
    if (auto confirmation = m.importConfirmation(); confirmation && !sheet_) {
        std::function<void()> review;
        // Left empty when no reviewer is available, which hides the review button.
        if (m.canReviewImport()) review = [this] { model_->reviewImport(); };
        sheet_ = new ImportConfirmSheetView(*confirmation, [this] { model_->applyImport(); }, std::move(review), window());
        sheet_->setAttribute(Qt::WA_DeleteOnClose);
        // However the sheet closes, the pending import goes with it.
        connect(sheet_, &QDialog::finished, this, [this] { model_->cancelImport(); });
        // Returns at once, so the refresh finishes while the sheet waits for an answer.
        sheet_->open();
    }
}

int SettingsView::scrolledTo() const { return form_->verticalScrollBar()->value(); }

void SettingsView::scrollToTrusted() {
    if (!trusted_) return;
    // Measured against the scrolled content, not the viewport, so the result does not depend on
    // the current scroll position.
    const QPoint at = trusted_->mapTo(form_->widget(), QPoint(0, 0));
    // The scroll bar clamps to its range: for a section at 900 with a maximum of 700 it stops at
    // 700.
    form_->verticalScrollBar()->setValue(at.y());
}

}  // namespace harrowmet
