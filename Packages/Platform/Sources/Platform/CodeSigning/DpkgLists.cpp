/*
 * Walks a folder of package file lists and hands each absolute path in them to a callback, with
 * the package name taken from the list's file name. Each list is read whole into one reused buffer
 * and then cut into lines. A path whose first folder is a symbolic link is handed over a second
 * time, with that folder replaced by the link's target. A false from the callback ends the whole
 * walk, while the stop flag is looked at only between lists.
 */
#include "Platform/CodeSigning/DpkgLists.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_map>

namespace harrowmet {

namespace {

bool readList(int dirFd, const char* name, std::string& out) {
    // O_NOFOLLOW refuses a list that is itself a symbolic link, and the check below refuses
    // whatever is not a regular file.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return false;
    }
    out.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The file may have shrunk since its size was read, or a read may have failed: keep only the
    // bytes that arrived.
    out.resize(done);
    ::close(fd);
    return true;
}

// The target of a top-level symbolic link as an absolute path ("/bin" -> "/usr/bin"), or none.
std::optional<std::string> topLevelTarget(const std::string& rootForLinks, std::string_view component) {
    std::string link = rootForLinks;
    if (link.empty() || link.back() != '/') link += '/';
    link += component;
    struct stat status {};
    if (::lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::nullopt;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer counts as possibly cut off.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    // Only plain targets such as "usr/bin" or "/usr/bin"; anything cleverer is left unresolved.
    if (target.find("..") != std::string::npos || target.find("/./") != std::string::npos) return std::nullopt;
    if (target.front() != '/') target.insert(target.begin(), '/');
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    return target;
}

}  // namespace

void DpkgLists::forEachPath(const std::string& infoFolder, const std::string& rootForLinks,
                            const std::atomic<bool>* stop, const Visitor& visit) {
    const int dirFd = ::open(infoFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    // On success the stream owns dirFd and closedir releases it; only the failure branch closes it
    // by hand.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    // Remembers for each first folder whether it is a link, "not a link" included, so each is
    // looked up once per walk.
    std::unordered_map<std::string, std::optional<std::string>> links;
    std::string content;
    std::string rewritten;
    bool goesOn = true;
    while (goesOn) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (stop && stop->load(std::memory_order_relaxed)) break;
        const std::string_view name = entry->d_name;
        if (name.size() <= 5 || !name.ends_with(".list")) continue;
        std::string_view package = name.substr(0, name.size() - 5);
        if (const std::size_t colon = package.find(':'); colon != std::string_view::npos) package = package.substr(0, colon);
        if (!readList(::dirfd(dir), entry->d_name, content)) continue;

        std::size_t start = 0;
        while (goesOn && start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            // A view into the reused buffer: the visitor must copy a path it wants to keep.
            std::string_view path(content.data() + start, end - start);
            start = end + 1;
            while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
            if (path.empty() || path.front() != '/' || path == "/.") continue;
            goesOn = visit(package, path);

            // For "/bin/true" the second slash is at 4, so the first folder is "bin" and "/true"
            // is appended to its target. A path with a single slash, such as "/bin", has nothing
            // to rewrite.
            const auto slash = path.find('/', 1);
            if (!goesOn || slash == std::string_view::npos) continue;
            const std::string first(path.substr(1, slash - 1));
            auto it = links.find(first);
            if (it == links.end()) it = links.emplace(first, topLevelTarget(rootForLinks, first)).first;
            if (!it->second) continue;
            rewritten = *it->second;
            rewritten.append(path.substr(slash));
            goesOn = visit(package, rewritten);
        }
    }
    ::closedir(dir);
}

}  // namespace harrowmet
