#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "Platform/Concurrency/Subscription.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/Navigation/RootViewModel.h"

class QLabel;
class QListWidget;
class QStackedWidget;

namespace harrowmet {

/// The main window's content: the sidebar with its ask badge and protection footer, and the page of
/// the selected destination. It reads its model and forwards clicks; a change of the model is shown
/// in one refresh on the next turn of the event loop, updating the rows in place. The page is built
/// afresh whenever the selection moves.
class RootView : public QWidget {
    Q_OBJECT
public:
    /// Builds the page of a destination with the detail opened on it.
    using PageFactory = std::function<QWidget*(FeatureDestination, const RootViewModel::Detail&)>;

    RootView(RootViewModel& model, AlertPresenter& alerts, QWidget* parent = nullptr);
    ~RootView() override;

    /// Replaces the pages (the default shows a destination's empty state).
    void setPageFactory(PageFactory factory);

    /// The page now shown (for tests and the gallery).
    QWidget* currentPage() const;
    QListWidget* sidebar() const { return sidebar_; }
    QString footerText() const;
    /// How many refreshes ran (each coalesces the changes of one turn of the event loop).
    int refreshCount() const { return refreshes_; }

    /// The empty state of a destination whose page is not built.

private:
    void scheduleRefresh();
    void refresh();
    void rebuildPage();

    RootViewModel& model_;
    AlertPresenter& alerts_;
    PageFactory pages_;
    QListWidget* sidebar_;
    QWidget* footerDot_;
    QLabel* footerLabel_;
    QStackedWidget* detail_;
    QWidget* page_ = nullptr;
    bool isRefreshScheduled_ = false;
    bool selectedByPress_ = false;
    std::optional<std::uint64_t> builtGeneration_;
    std::optional<RootViewModel::Detail> builtDetail_;
    std::optional<Uuid> shownAlert_;
    int refreshes_ = 0;
    Subscription changed_;
};

}  // namespace harrowmet
