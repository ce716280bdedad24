// A program for the governance kernel test: once its parent has gone, a thread other than its leader
// execs the shell on the script it was given (the kernel ends the leader and gives the thread its pid).
//
//   harrowmet-exec-from-thread SCRIPT

#include <unistd.h>

#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const pid_t parent = ::getppid();
    // At most ten seconds; the test's own time limits end it otherwise.
    for (int i = 0; i < 1000 && ::getppid() == parent; ++i) ::usleep(10'000);
    const char* script = argv[1];
    std::thread([script] {
        ::execl("/bin/sh", "/bin/sh", script, static_cast<char*>(nullptr));
        ::_exit(127);
    }).join();
    return 127;
}
