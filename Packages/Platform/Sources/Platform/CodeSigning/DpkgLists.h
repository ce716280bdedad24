#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace harrowmet {

/// One pass over dpkg's file lists (/var/lib/dpkg/info/*.list), the way both the index of listed
/// paths and the owners of some paths read them.
///
/// Listed paths are read as on a merged-/usr system: a top-level folder that is a symbolic link
/// under `rootForLinks` (/bin -> usr/bin) is replaced by its target, so /bin/true as listed is also
/// visited as /usr/bin/true, the path the kernel reports.
namespace DpkgLists {
/// Called with the package (the list's name without ".list" and without its architecture:
/// "libc6:amd64.list" gives "libc6") and one listed path; returns whether to go on.
using Visitor = std::function<bool(std::string_view package, std::string_view path)>;

/// Visits every absolute path of every list, trailing slashes removed. Unreadable lists are skipped
/// and a missing folder visits nothing. Ends early when `visit` returns false or `stop` turns true.
void forEachPath(const std::string& infoFolder, const std::string& rootForLinks, const std::atomic<bool>* stop,
                 const Visitor& visit);
}  // namespace DpkgLists

}  // namespace harrowmet
