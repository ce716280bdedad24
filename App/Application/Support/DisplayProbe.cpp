/*
 * Judges from an environment whether a window could open, connecting to the display server's local
 * socket and closing it again at once. A platform named there is judged first: headless ones pass
 * outright, Wayland is settled by its own socket, and anything else falls through to the X11 test.
 */
#include "Application/Support/DisplayProbe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace harrowmet::DisplayProbe {
namespace {

// An empty variable counts as unset, so a value returned here has at least one character.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

bool answers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit in sun_path; a longer path counts as no
    // answer.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool x11Answers(const Environment& environment) {
    const std::string& display = *environment.display;
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    // "host:0" goes over the network: whether it answers is the toolkit's to find out.
    if (!host.empty() && host != "unix" && host.rfind('/', 0) != 0) return true;
    if (!host.empty() && host.front() == '/') return answers(host);  // a socket path (XQuartz style)
    std::string number = display.substr(colon + 1);
    // The screen part is dropped: ":0.1" gives the number "0" and so the socket "X0".
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    return answers(environment.x11SocketFolder + "/X" + number);
}

}  // namespace

Environment Environment::current() {
    return {variable("QT_QPA_PLATFORM"), variable("DISPLAY"), variable("WAYLAND_DISPLAY"), variable("XDG_RUNTIME_DIR")};
}

bool isDisplayAvailable(const Environment& environment) {
    if (environment.qpaPlatform) {
        const std::string& platform = *environment.qpaPlatform;
        if (platform.rfind("offscreen", 0) == 0 || platform.rfind("minimal", 0) == 0 || platform.rfind("vnc", 0) == 0)
            return true;
        // Final for Wayland: a missing variable or a silent socket gives false without trying X11.
        // An absolute WAYLAND_DISPLAY is used as it stands, any other name is looked up in the
        // runtime folder.
        if (platform.rfind("wayland", 0) == 0)
            return environment.waylandDisplay && environment.runtimeFolder &&
                   answers(environment.waylandDisplay->front() == '/'
                               ? *environment.waylandDisplay
                               : *environment.runtimeFolder + "/" + *environment.waylandDisplay);
    }
    // Without a platform chosen the window goes through X11 (XWayland on a Wayland session).
    return environment.display && x11Answers(environment);
}

// Has to run before the toolkit reads the variable.
void preferX11() {
    if (!variable("QT_QPA_PLATFORM") && variable("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
}

}  // namespace harrowmet::DisplayProbe
