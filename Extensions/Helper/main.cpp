// harrowmet-helper: installs, upgrades and removes the two Harrowmet services (systemd units), one
// request per run, and exits with the request's outcome. The application starts it through pkexec
// (polkit action com.qemtor.harrowmet.manage-services); "query" needs no privileges.
//
//   harrowmet-helper install <identifier>   copy the packaged service into place and (re)start it
//   harrowmet-helper remove <identifier>    stop, disable and delete it
//   harrowmet-helper query <identifier>     print "installed <build> active|inactive" or "none",
//                                           then "offered <build>" when the package carries one
//
// The identifier must be one of the two services' identifiers; every path comes from a fixed table.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/SystemExtensions/ServiceInstaller.h"

extern char** environ;

namespace {

using namespace harrowmet;

/// systemctl from the system's own folders with a fixed environment, never through a shell.
class Systemctl final : public SystemdControl {
public:
    int systemctl(const std::vector<std::string>& arguments) override {
        std::string program = ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char* envp[] = {path.data(), nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, pointers.data(), envp) != 0) return 127;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
};

int usage() {
    std::fprintf(stderr, "usage: harrowmet-helper install|remove|query <service identifier>\n");
    return HelperOutcome::failure(SystemExtensionError::unknown);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string_view verb = argv[1];
    const std::string_view identifier = argv[2];
    if (!ManagedService::forIdentifier(identifier)) return HelperOutcome::failure(SystemExtensionError::extensionNotFound);

    Systemctl systemd;
    ServiceInstaller installer(ServiceInstaller::Layout{}, systemd);
    if (verb == "query") {
        if (auto installed = installer.installed(identifier))
            std::printf("installed %s %s\n", installed->bundleVersion.empty() ? "0" : installed->bundleVersion.c_str(),
                        installed->isEnabled ? "active" : "inactive");
        else
            std::printf("none\n");
        if (auto offered = installer.offeredBuild(identifier)) std::printf("offered %s\n", offered->c_str());
        return HelperOutcome::completed;
    }
    if (verb != "install" && verb != "remove") return usage();
    // Changes need root: started by pkexec, never set-uid.
    if (::geteuid() != 0) return HelperOutcome::failure(SystemExtensionError::authorizationRequired);
    ::umask(022);
    return verb == "install" ? installer.install(identifier) : installer.remove(identifier);
}
