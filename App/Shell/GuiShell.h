#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Application/Launch/LaunchCoordinator.h"
#include "Application/Launch/MainLoop.h"
#include "Application/Support/SingleInstance.h"
#include "Platform/LoginItems/LoginItemService.h"
#include "UI/Navigation/QuitConfirmation.h"

namespace harrowmet {

/// The window's side of the application: the main window following the launch, and once the services
/// are ready the root view, the tray, the start-up presence, quitting with its confirmation and the
/// requests of later copies. Lives on the main thread for the whole run. Creates no QApplication: the
/// program makes one first.
class GuiShell {
public:
    struct Options {
        /// Started at login: no window until asked for one.
        bool autostart = false;
        /// Links the program was started with.
        std::vector<std::string> links;
    };

    GuiShell(MainLoop& loop, Options options);
    ~GuiShell();
    GuiShell(const GuiShell&) = delete;
    GuiShell& operator=(const GuiShell&) = delete;

    /// Shows the launch's state in the window; `retry` starts a failed launch again.
    void launchStateChanged(const LaunchCoordinator::State& state, std::function<void()> retry);

    /// The request of a later copy (main thread): shows the window unless it only says --autostart,
    /// and takes its links.
    void handleRequest(const SingleInstance::Request& request);

    /// A quit from the user (asks first), a signal or the end of the session (at once).
    void requestQuit(QuitReason reason);

    /// Lets go of the services (before they are destroyed at the end of the program): the tray and
    /// the root view go, the window stays empty until it is destroyed.
    void releaseServices();

    /// Hook for the services' refusal of this user: true shows "protection belongs to another user"
    /// in the footer and the tray. Read at every refresh.
    void setBelongsToAnotherUser(std::function<bool()> check);

    /// The application's autostart entry, which the settings page switches.
    void setLoginItem(std::shared_ptr<LoginItemService> loginItem);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace harrowmet
