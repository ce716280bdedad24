#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>

namespace harrowmet {

/// Which Debian package installed each of some paths: one pass over dpkg's file lists
/// (/var/lib/dpkg/info/*.list). A path no list names is absent from the answer. The package is the
/// list's name without its architecture ("libc6:amd64.list" gives "libc6").
///
/// Listed paths are read as DpkgLists reads them, as on a merged-/usr system: /bin/true as listed
/// also answers for /usr/bin/true where /bin links to usr/bin under `rootForLinks`.
namespace DpkgOwners {
std::map<std::string, std::string> find(const std::set<std::string>& paths,
                                        const std::string& infoFolder = "/var/lib/dpkg/info",
                                        const std::string& rootForLinks = "/", const std::atomic<bool>* stop = nullptr);
}  // namespace DpkgOwners

}  // namespace harrowmet
