#pragma once

#include <QMainWindow>

#include <functional>
#include <optional>

#include "Application/Support/UserFacingError.h"

class QStackedWidget;

namespace harrowmet {

class RootView;

/// The main window (1120 x 730): a progress indicator while the services start, the failure with a
/// retry after a failed start, and the root view once ready. Closing it only hides it: the
/// application goes on in the tray.
class MainWindowView : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 1120;
    static constexpr int defaultHeight = 730;

    explicit MainWindowView(QWidget* parent = nullptr);

    void showLoading();
    void showFailure(const UserFacingError& error, std::function<void()> onRetry);
    /// Takes ownership of the root view.
    void showRoot(RootView* root);
    RootView* root() const { return root_; }

    /// Called after the window was closed (hidden).
    std::function<void()> onClosed;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QStackedWidget* stack_;
    QWidget* loading_;
    QWidget* failure_ = nullptr;
    RootView* root_ = nullptr;
};

}  // namespace harrowmet
