// A program for the governance kernel test: it makes a child with clone3(CLONE_PARENT), so the kernel
// gives the child this program's own parent, and the child execs the shell on the script it was given.
// Then this program exits, or with `stay` waits until it is ended.
//
//   harrowmet-clone-parent SCRIPT [stay]

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const bool stay = argc == 3 && std::strcmp(argv[2], "stay") == 0;
    clone_args arguments{};
    arguments.flags = CLONE_PARENT;
    const long child = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (child < 0) return 1;
    if (child == 0) {
        ::execl("/bin/sh", "/bin/sh", argv[1], static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (stay)
        for (;;) ::pause();
    return 0;
}
