#pragma once

#include <optional>
#include <string>

namespace harrowmet {

/// Whether a window can be opened, found out without the toolkit (which aborts when it cannot reach
/// its display): an offscreen platform named in QT_QPA_PLATFORM, a Wayland socket when that platform
/// is wayland, or an X display whose local socket answers (a remote display is trusted as named).
namespace DisplayProbe {

struct Environment {
    std::optional<std::string> qpaPlatform;
    std::optional<std::string> display;
    std::optional<std::string> waylandDisplay;
    std::optional<std::string> runtimeFolder;
    /// Where the X server's local sockets are.
    std::string x11SocketFolder = "/tmp/.X11-unix";

    static Environment current();
};

bool isDisplayAvailable(const Environment& environment = Environment::current());

/// On a Wayland session the window runs through XWayland (the ask panel needs X11's window
/// placement), unless the user chose a platform.
void preferX11();

}  // namespace DisplayProbe
}  // namespace harrowmet
