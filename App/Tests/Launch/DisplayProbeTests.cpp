/*
 * Checks which display settings count as usable, by putting real listening Unix sockets in a
 * private folder and running a table of environments against them. Each row pairs a set of
 * variables with the expected answer, and the sockets stay open until the whole table has run.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "Application/Support/DisplayProbe.h"

namespace harrowmet {
namespace {

struct ListeningSocket {
    int fd = -1;
    explicit ListeningSocket(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zeroed, so the path stays terminated although strncpy copies at most one byte less than
        // the array.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Nothing here accepts: a connection to a listening Unix stream socket completes while it
        // waits in the backlog.
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    ~ListeningSocket() { ::close(fd); }
};

TEST(DisplayProbe, FindsADisplayOnlyWhereOneAnswers) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/harrowmet-display-XXXXXX";
    const std::string folder = ::mkdtemp(name);
    ListeningSocket x1(folder + "/X1");
    ListeningSocket wayland(folder + "/wayland-0");
    using E = DisplayProbe::Environment;
    // Both folder fields get the private folder, so the answers depend on X1 and wayland-0 there
    // and not on the machine's own session.
    const auto env = [&](std::optional<std::string> qpa, std::optional<std::string> display,
                         std::optional<std::string> waylandDisplay) {
        return E{std::move(qpa), std::move(display), std::move(waylandDisplay), folder, folder};
    };
    struct Case {
        E environment;
        bool available;
        const char* why;
    };
    const Case cases[] = {
        {env(std::nullopt, std::nullopt, std::nullopt), false, "nothing"},
        {env(std::nullopt, ":1", std::nullopt), true, "a local X display that answers"},
        {env(std::nullopt, ":1.0", std::nullopt), true, "with a screen number"},
        {env(std::nullopt, ":2", std::nullopt), false, "a stale X display"},
        {env(std::nullopt, "nonsense", std::nullopt), false, "not a display name"},
        {env(std::nullopt, "remote:0", std::nullopt), true, "a remote display is left to the toolkit"},
        {env(std::nullopt, std::nullopt, "wayland-0"), false, "Wayland without the platform chosen"},
        {env("wayland", std::nullopt, "wayland-0"), true, "Wayland chosen and answering"},
        {env("wayland", std::nullopt, "wayland-9"), false, "Wayland chosen, no socket"},
        {env("offscreen", std::nullopt, std::nullopt), true, "offscreen"},
    };
    for (const Case& c : cases) EXPECT_EQ(DisplayProbe::isDisplayAvailable(c.environment), c.available) << c.why;
    // Closing a Unix socket leaves its path behind, so both socket files go with the folder.
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace harrowmet
