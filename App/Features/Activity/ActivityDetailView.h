#pragma once

#include <QWidget>

#include <memory>

#include "Features/Activity/ActivityDetailModel.h"
#include "Features/Activity/ActivityPageServices.h"
#include "Platform/Concurrency/Subscription.h"

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace harrowmet {

/// The page of one activity group: what happened, the targets by kind with their remember buttons,
/// why, the chain of programs, and the trust or add section. It reads its model and forwards input;
/// the sections are drawn again once per turn of the event loop after a change, keeping the scroll.
class ActivityDetailView : public QWidget {
    Q_OBJECT
public:
    ActivityDetailView(const ActivityAggregator::Group& group, const ActivityPageServices& services,
                       QWidget* parent = nullptr);
    ~ActivityDetailView() override;

    ActivityDetailModel& model() { return *model_; }
    void refreshNow() { refresh(); }

private:
    void scheduleRefresh();
    void refresh();

    std::unique_ptr<ActivityDetailModel> model_;
    QPushButton* explain_;
    QScrollArea* scroll_;
    QWidget* body_ = nullptr;
    bool isRefreshScheduled_ = false;
    Subscription changed_;
};

}  // namespace harrowmet
