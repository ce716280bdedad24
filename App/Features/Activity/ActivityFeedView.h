#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "Features/Activity/ActivityFeedModel.h"
#include "Features/Activity/ActivityPageServices.h"
#include "Platform/Concurrency/Subscription.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace harrowmet {

class ActivityDetailView;
class EmptyStateView;
class InfoPopoverButtonWidget;
class QtActivityListModel;
class StatTileWidget;

/// What a feed row shows of its application and program in `width` pixels of `font`: each whole
/// when it fits, else shortened in the middle; the name takes at most two thirds beside a program.
/// Where the program comes from follows in `captionFont`, in the room the names leave.
struct ActivityRowNames {
    QString name;
    int nameWidth = 0;
    QString program;
    /// Empty when unknown or when no room is left; `originLeft` is its start from the names' left.
    QString origin;
    int originLeft = 0;
};
ActivityRowNames activityRowNames(const ActivityGroupRow& row, int width, const QFont& font, const QFont& captionFont);

/// The activity page: summary tiles, filter chips with the platform switch and the dropped note, the
/// search field, the pending-ask banner and the grouped feed; a row opens the group's detail page in
/// place, with a way back. It reads its model and forwards input; a change is drawn once per turn of
/// the event loop, keeping the list's scroll position and selection.
class ActivityFeedView : public QWidget {
    Q_OBJECT
public:
    explicit ActivityFeedView(ActivityPageServices services, QWidget* parent = nullptr);
    ~ActivityFeedView() override;

    ActivityFeedModel& model() { return *model_; }
    QListView* list() const { return list_; }
    QLineEdit* searchField() const { return search_; }
    /// The detail page now open, if any.
    ActivityDetailView* detail() const { return detail_; }
    void openDetail(int row);
    /// The names row `row` shows where the list puts it now.
    ActivityRowNames drawnNames(int row) const;
    void closeDetail();
    void refreshNow() { refresh(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleRefresh();
    void refresh();

    ActivityPageServices services_;
    std::unique_ptr<ActivityFeedModel> model_;
    QStackedWidget* pages_;
    QWidget* feed_;
    QWidget* summary_;
    std::vector<StatTileWidget*> tiles_;
    std::vector<QToolButton*> chips_;
    QCheckBox* showApple_;
    QWidget* dropped_;
    QLabel* droppedText_;
    QLineEdit* search_;
    QPushButton* analyse_;
    QPushButton* clear_;
    QWidget* banner_;
    QLabel* bannerText_;
    QStackedWidget* content_;
    QListView* list_;
    QtActivityListModel* rows_;
    QLabel* searchEmpty_;
    EmptyStateView* empty_;
    QWidget* detailPage_;
    ActivityDetailView* detail_ = nullptr;
    bool isRefreshScheduled_ = false;
    Subscription changed_;
};

}  // namespace harrowmet
