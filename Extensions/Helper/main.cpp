// harrowmet-helper: installs, upgrades and removes the two Harrowmet services (systemd units), one
// request per run, and exits with the request's outcome. The application starts it through pkexec, one
// polkit action per command (com.qemtor.harrowmet.install, com.qemtor.harrowmet.remove); "query" needs
// no privileges.
//
//   harrowmet-helper install <identifier>       copy the packaged service into place and (re)start it;
//                                               the first activation makes the calling user (PKEXEC_UID,
//                                               else SUDO_UID) the owner of protection
//   harrowmet-helper remove <identifier>...     stop, disable and delete them (one request for both, so
//                                               an uninstall asks once)
//   harrowmet-helper clear-filter               remove the network service's packet-filter rules (for a
//                                               service that no longer answers; removing the network
//                                               service removes them as well)
//   harrowmet-helper query <identifier>         print "installed <build> active|inactive" or "none",
//                                               then "offered <build>" when the package carries one
//   harrowmet-helper set-owner <user|uid>       root only (not through pkexec): make another user the owner
//   harrowmet-helper reset-version              root only (not through pkexec): drop the services' snapshot
//                                               version, for recovery, and restart them
//
// Each identifier must be one of the two services' identifiers; every path comes from a fixed table.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NetworkExtension/NetfilterRules.h"
#include "Platform/SystemExtensions/ProtectionOwner.h"
#include "Platform/SystemExtensions/ServiceInstaller.h"
#include "SharedModels/Snapshot/SnapshotCache.h"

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
    std::fprintf(stderr,
                 "usage: harrowmet-helper install <service identifier>\n"
                 "       harrowmet-helper remove <service identifier>...\n"
                 "       harrowmet-helper clear-filter\n"
                 "       harrowmet-helper query <service identifier>\n"
                 "       harrowmet-helper set-owner <user name or uid>   (root only)\n"
                 "       harrowmet-helper reset-version                  (root only)\n");
    return HelperOutcome::failure(SystemExtensionError::unknown);
}

/// Who asked for the change: pkexec names the user it authenticated, sudo the user who called it.
std::optional<uid_t> caller() {
    if (std::optional<uid_t> uid = ProtectionOwner::uidFromEnvironment(std::getenv("PKEXEC_UID"))) return uid;
    return ProtectionOwner::uidFromEnvironment(std::getenv("SUDO_UID"));
}

/// Takes the network service's rules out of the packet filter; true when none are left.
bool clearFilterRules() {
    if (std::optional<std::string> failure = NetfilterRules().remove()) {
        std::fprintf(stderr, "harrowmet-helper: %s\n", failure->c_str());
        return false;
    }
    return true;
}

/// Changing the owner or the version lowers another user's protection: only root itself, from a root
/// shell, never an administrator's session through pkexec.
bool isRootItself() { return ::getuid() == 0 && ::geteuid() == 0 && !std::getenv("PKEXEC_UID"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view verb = argv[1];

    Systemctl systemd;
    ServiceInstaller::Layout layout;
    layout.snapshotCacheName = std::string(SnapshotCache::fileName);
    ServiceInstaller installer(layout, systemd);

    if (verb == "set-owner" || verb == "reset-version") {
        if (argc != (verb == "set-owner" ? 3 : 2)) return usage();
        if (!isRootItself()) {
            std::fprintf(stderr, "harrowmet-helper: %s is for root only, from a root shell (not through pkexec)\n",
                         argv[1]);
            return HelperOutcome::failure(SystemExtensionError::authorizationRequired);
        }
        ::umask(077);
        if (verb == "reset-version") {
            const int outcome = installer.resetVersion();
            if (outcome != HelperOutcome::completed)
                std::fprintf(stderr,
                             "harrowmet-helper: the services' cached rules were not reset: removing the cache or "
                             "restarting harrowmet-endpointd and harrowmet-netfilterd failed (under scripts/run, stop "
                             "it and start it again)\n");
            return outcome;
        }
        const std::optional<uid_t> uid = ProtectionOwner::parseUser(argv[2]);
        if (!uid) {
            std::fprintf(stderr, "harrowmet-helper: no such user\n");
            return HelperOutcome::failure(SystemExtensionError::unknown);
        }
        return installer.setOwner(*uid);
    }

    if (verb == "clear-filter") {
        if (argc != 2) return usage();
        if (::geteuid() != 0) return HelperOutcome::failure(SystemExtensionError::authorizationRequired);
        return clearFilterRules() ? HelperOutcome::completed : HelperOutcome::failure(SystemExtensionError::unknown);
    }

    if (argc < 3) return usage();
    for (int i = 2; i < argc; ++i)
        if (!ManagedService::forIdentifier(argv[i])) return HelperOutcome::failure(SystemExtensionError::extensionNotFound);
    if (verb == "query") {
        if (argc != 3) return usage();
        const std::string_view identifier = argv[2];
        if (auto installed = installer.installed(identifier))
            std::printf("installed %s %s\n", installed->bundleVersion.empty() ? "0" : installed->bundleVersion.c_str(),
                        installed->isEnabled ? "active" : "inactive");
        else
            std::printf("none\n");
        if (auto offered = installer.offeredBuild(identifier)) std::printf("offered %s\n", offered->c_str());
        return HelperOutcome::completed;
    }
    if (verb != "install" && verb != "remove") return usage();
    if (verb == "install" && argc != 3) return usage();
    // Changes need root: started by pkexec, never set-uid.
    if (::geteuid() != 0) return HelperOutcome::failure(SystemExtensionError::authorizationRequired);
    ::umask(022);
    if (verb == "remove") {
        int outcome = HelperOutcome::completed;
        for (int i = 2; i < argc; ++i) {
            int removed = installer.remove(argv[i]);
            // A service that hung or was killed leaves its rules behind: they go with it.
            if (std::string_view(argv[i]) == "com.qemtor.harrowmet.network" && !clearFilterRules() &&
                removed == HelperOutcome::completed)
                removed = HelperOutcome::failure(SystemExtensionError::unknown);
            if (outcome == HelperOutcome::completed) outcome = removed;
        }
        return outcome;
    }
    const int installed = installer.install(argv[2]);
    if (installed == HelperOutcome::completed) {
        ::umask(077);
        const std::optional<uid_t> activatedBy = caller();
        if (!installer.recordOwnerOnActivation(activatedBy))
            std::fprintf(stderr, "harrowmet-helper: could not record the owner of protection\n");
        else if (const std::optional<uid_t> owner = installer.owner();
                 activatedBy && *activatedBy != 0 && owner && *owner != *activatedBy)
            std::fprintf(stderr,
                         "harrowmet-helper: protection on this machine belongs to another user (uid %u), whose "
                         "activation was first; uid %u's application will be refused (root can hand protection "
                         "over with harrowmet-helper set-owner)\n",
                         static_cast<unsigned>(*owner), static_cast<unsigned>(*activatedBy));
    }
    return installed;
}
