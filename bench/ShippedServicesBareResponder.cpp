// The bare responders of ShippedServicesBench as a program of their own: the least a fanotify or an
// NFQUEUE filter costs when, like the shipped services, it is a process apart from the programs whose
// opens, execs and connections it answers, so that every answer switches address spaces as the
// services' answers do. The same responders also run on threads of the benchmark's own process; the
// benchmark reports against both.
//
//   ShippedServicesBareResponder fanotify <folder>                 allow every open and exec on the
//                                                                  file system that holds <folder>
//   ShippedServicesBareResponder nfqueue <first queue> <queues>    accept every packet of the queues
//
// Prints "ready" on its standard output once it answers, and ends on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "FanotifyBenchSupport.h"
#include "PacketQueueBenchSupport.h"

namespace {

int usage() {
    std::cerr << "usage: ShippedServicesBareResponder fanotify <folder> | nfqueue <first queue> <queues>\n";
    return 2;
}

/// A queue number from the command line, or -1.
int queueNumber(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= 65535 ? int(value) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // The ending signals are taken below on this thread; blocked before any thread starts, so that the
    // responders' threads (which inherit the mask) never see them.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const pid_t parent = ::getppid();

    std::unique_ptr<harrowmet::bench::BareFanotifyResponder> fanotify;
    std::unique_ptr<harrowmet::bench::BareResponder> nfqueue;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fanotify" && argc == 3) {
        fanotify = std::make_unique<harrowmet::bench::BareFanotifyResponder>(argv[2]);
        if (!fanotify->ok()) {
            std::cerr << "cannot answer the opens of " << argv[2] << ": " << std::strerror(errno) << '\n';
            return 1;
        }
    } else if (mode == "nfqueue" && argc == 4) {
        const int first = queueNumber(argv[2]), count = queueNumber(argv[3]);
        if (first < 0 || count < 1 || first + count - 1 > 65535) return usage();
        nfqueue = std::make_unique<harrowmet::bench::BareResponder>(std::uint16_t(first), std::uint16_t(count));
        if (!nfqueue->ok()) {
            std::cerr << "cannot bind the queues " << first << " to " << first + count - 1 << '\n';
            return 1;
        }
    } else {
        return usage();
    }
    std::cout << "ready" << std::endl;

    // Waits for the end; wakes now and then only to end with the benchmark should it be gone.
    for (;;) {
        const timespec wait{10, 0};
        if (::sigtimedwait(&ending, nullptr, &wait) > 0 || ::getppid() != parent) break;
    }
    return 0;
}
