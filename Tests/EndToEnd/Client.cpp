// harrowmet-e2e-client: the program the end-to-end test writes rules for. Each run does one thing and
// prints one word on standard output: "ok", "refused" (a connection answered with a reset or port
// unreachable), "denied" (EPERM or EACCES from an open or a launch), "timeout", or "error: ...".
//
//   connect ADDRESS PORT             TCP connection; ok once the server's greeting arrives
//   lookup-connect NAME PORT SERVER  the address of NAME from an A query to SERVER port 53, then connect
//                                    at once
//   write PATH | read PATH           open the file for appending (one byte written) or for reading
//   launch PATH                      start the program; ok when it ran and exited 0

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

extern char** environ;

namespace {

constexpr int timeoutMilliseconds = 5000;

int say(const std::string& word) {
    std::printf("%s\n", word.c_str());
    return word == "ok" ? 0 : 1;
}

int sayErrno(const char* what, int error) {
    if (error == EPERM || error == EACCES) return say("denied");
    if (error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH) return say("refused");
    return say(std::string("error: ") + what + ": " + std::strerror(error));
}

std::optional<in_addr> parseAddress(const char* text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text, &address) != 1) return std::nullopt;
    return address;
}

bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, timeoutMilliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

int connectTo(in_addr address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return sayErrno("socket", errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr = address;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        return sayErrno("connect", errno);
    // A refused flow must be answered at once; one that hangs shows here as a timeout.
    if (!waitFor(fd, POLLOUT)) return say("timeout");
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return sayErrno("connect", error);
    if (!waitFor(fd, POLLIN)) return say("timeout");
    char greeting[16] = {};
    const ssize_t n = ::recv(fd, greeting, sizeof greeting - 1, 0);
    // A flow the service settles by its addresses alone is recorded with its owner looked up just
    // after the verdict. Like most programs, the client stays a moment after its connection, so that
    // the owner is still there to be named.
    if (n > 0) ::usleep(500 * 1000);
    ::close(fd);
    if (n < 0) return sayErrno("recv", errno);
    return std::strncmp(greeting, "hello", 5) == 0 ? say("ok") : say("error: no greeting");
}

/// The first A record of `name`, asked of `server` port 53 over UDP.
std::optional<in_addr> lookUp(const char* name, in_addr server, std::string& failure) {
    unsigned char query[NS_PACKETSZ];
    const int queryLength = ::res_mkquery(ns_o_query, name, ns_c_in, ns_t_a, nullptr, 0, nullptr, query, sizeof query);
    if (queryLength < 0) {
        failure = "error: cannot make the query";
        return std::nullopt;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr = server;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, query, std::size_t(queryLength), 0) != queryLength) {
        failure = std::string("error: cannot send the query: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (!waitFor(fd, POLLIN)) {
        failure = "timeout";
        return std::nullopt;
    }
    unsigned char reply[NS_PACKETSZ];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    ns_msg message{};
    if (n <= 0 || ::ns_initparse(reply, int(n), &message) != 0) {
        failure = "error: unreadable reply";
        return std::nullopt;
    }
    for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
        ns_rr record{};
        if (::ns_parserr(&message, ns_s_an, i, &record) != 0) break;
        if (ns_rr_type(record) != ns_t_a || ns_rr_rdlen(record) != 4) continue;
        in_addr address{};
        std::memcpy(&address, ns_rr_rdata(record), 4);
        return address;
    }
    failure = "error: no address for the name";
    return std::nullopt;
}

int openFile(const char* path, bool forWriting) {
    const int fd = ::open(path, forWriting ? O_WRONLY | O_APPEND | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sayErrno("open", errno);
    char byte = 'x';
    const ssize_t n = forWriting ? ::write(fd, &byte, 1) : ::read(fd, &byte, 1);
    const int error = errno;
    ::close(fd);
    return n < 0 ? sayErrno(forWriting ? "write" : "read", error) : say("ok");
}

int launch(const char* path) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(path), nullptr};
    // posix_spawn reports the exec's own errno, so a refused launch shows as EPERM here.
    const int result = ::posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
    if (result != 0) return sayErrno("launch", result);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? say("ok") : say("error: the program failed");
}

int usage() {
    std::fprintf(stderr,
                 "usage: harrowmet-e2e-client connect ADDRESS PORT | lookup-connect NAME PORT SERVER |\n"
                 "                            write PATH | read PATH | launch PATH\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "connect" && argc == 4) {
        const auto address = parseAddress(argv[2]);
        if (!address) return usage();
        return connectTo(*address, std::atoi(argv[3]));
    }
    if (command == "lookup-connect" && argc == 5) {
        const auto server = parseAddress(argv[4]);
        if (!server) return usage();
        std::string failure;
        const auto address = lookUp(argv[2], *server, failure);
        if (!address) return say(failure);
        return connectTo(*address, std::atoi(argv[3]));
    }
    if ((command == "write" || command == "read") && argc == 3) return openFile(argv[2], command == "write");
    if (command == "launch" && argc == 3) return launch(argv[2]);
    return usage();
}
