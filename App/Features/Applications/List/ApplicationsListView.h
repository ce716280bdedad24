#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Features/Applications/List/ApplicationRow.h"
#include "Features/Applications/List/ApplicationsPageModel.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/TaskScope.h"

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QHBoxLayout;

namespace harrowmet {

class EnforcementPendingNotice;
class QtApplicationsListModel;
class StatTileWidget;
class AddApplicationSheetView;
class NewAppSetupSheetView;
class AppDetailView;

/// The applications page: tiles, search, the list, the add and setup sheets, and the page of the
/// application opened from it. Reads the page model and forwards input; each change of the model is
/// shown by one refresh on the next turn of the event loop, updating rows in place.
class ApplicationsListView : public QWidget {
    Q_OBJECT
public:
    ApplicationsListView(ApplicationsServices services, AlertPresenter& alerts, FileChooser& chooser,
                         QWidget* parent = nullptr);
    ~ApplicationsListView() override;

    ApplicationsPageModel& model() { return *model_; }
    QListView* list() const { return list_; }
    QtApplicationsListModel* rows() const { return rows_; }
    QLineEdit* search() const { return search_; }
    QPushButton* addButton() const { return add_; }
    /// The page now shown: 0 empty, 1 preparing, 2 list, 3 an application's page.
    int shownPage() const;
    AddApplicationSheetView* addSheet() const { return addSheet_; }
    NewAppSetupSheetView* setupSheet() const { return setupSheet_; }
    AppDetailView* detail() const { return detail_; }
    StatTileWidget* tile(ApplicationsListViewModel::ListFilter filter) const;

    /// Opens an application's page (from the list or from elsewhere in the window).
    void openApplication(const AppRecord& record);
    void closeApplication();
    /// Wires the detail pages' editor links.
    void setOpenEditor(OpenEditor open) { openEditor_ = std::move(open); }

    /// Runs the appearance work (once shown, or from a test).
    void appear();
    /// Applies what changed now rather than on the next turn.
    void refreshNow() { refresh(); }
    int refreshCount() const { return refreshes_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleRefresh();
    void refresh();
    void applyRows(std::vector<ApplicationRowPresentation> rows);
    void showContextMenu(const QPoint& at);

    ApplicationsServices services_;
    AlertPresenter& alerts_;
    FileChooser& chooser_;
    std::unique_ptr<ApplicationsPageModel> model_;
    QStackedWidget* stack_;
    QLineEdit* search_;
    QPushButton* review_;
    QPushButton* add_;
    QWidget* header_;
    QHBoxLayout* tilesRow_;
    std::map<ApplicationsListViewModel::ListFilter, StatTileWidget*> tiles_;
    EnforcementPendingNotice* endpointNotice_;
    QListView* list_;
    QtApplicationsListModel* rows_;
    AddApplicationSheetView* addSheet_ = nullptr;
    NewAppSetupSheetView* setupSheet_ = nullptr;
    AppDetailView* detail_ = nullptr;
    OpenEditor openEditor_;
    bool isRefreshScheduled_ = false;
    bool isPointerOverList_ = false;
    /// A new order of the rows that waits for the pointer to leave the list.
    std::optional<std::vector<ApplicationRowPresentation>> heldRows_;
    int refreshes_ = 0;
    Subscription changed_;
    TaskScope scope_;
};

}  // namespace harrowmet
