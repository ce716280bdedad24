#pragma once

#include <QPoint>

#include <memory>
#include <optional>

#include "Features/Activity/AskPanelHost.h"
#include "Features/Activity/AskPromptView.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/TaskScope.h"

namespace harrowmet {

class NotificationServerClient;

/// The ask panel on the desktop: one parentless tool window that stays above the others, without
/// decorations, shown without activating the application (never activateWindow()), moved by dragging
/// its background, centred the first time and afterwards kept where the person left it.
///
/// A native Wayland session cannot keep a window above others or show one without focus: there the
/// panel is a normal window, marked urgent, and a desktop notification with a "Show" action brings
/// it forward. (The program prefers XWayland on a Wayland session, where the tool window works.)
class QtAskPanelHost final : public AskPanelHost {
public:
    QtAskPanelHost(AskPromptModel& model, Executor& mainExecutor);
    ~QtAskPanelHost() override;

    void show() override;
    void hide() override;
    bool isShown() const override;

    AskPromptView* view() const { return view_.get(); }
    static bool isNativeWayland();

private:
    void notify();

    AskPromptModel& model_;
    Executor& mainExecutor_;
    std::unique_ptr<AskPromptView> view_;
    bool isPlaced_ = false;
    std::optional<QPoint> position_;
    bool nativeWayland_;
    std::shared_ptr<NotificationServerClient> notifications_;
    TaskScope tasks_;
};

}  // namespace harrowmet
