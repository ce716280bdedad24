#include "Platform/CodeSigning/DpkgIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <unordered_map>

namespace harrowmet {

namespace {

std::uint64_t hashPath(std::string_view path) { return std::hash<std::string_view>{}(path); }

bool readFile(int dirFd, const char* name, std::string& out) {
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
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    // Only plain targets such as "usr/bin" or "/usr/bin"; anything cleverer is left unresolved.
    if (target.find("..") != std::string::npos || target.find("/./") != std::string::npos) return std::nullopt;
    if (target.front() != '/') target.insert(target.begin(), '/');
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    return target;
}

}  // namespace

std::shared_ptr<const DpkgIndex> DpkgIndex::load(const std::string& infoFolder, const std::string& rootForLinks,
                                                 const std::atomic<bool>* stop) {
    auto index = std::make_shared<DpkgIndex>();
    const int dirFd = ::open(infoFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return index;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return index;
    }

    std::unordered_map<std::string, std::optional<std::string>> links;
    std::string content;
    std::string rewritten;
    while (const dirent* entry = ::readdir(dir)) {
        if (stop && stop->load(std::memory_order_relaxed)) break;
        const std::string_view name = entry->d_name;
        if (name.size() <= 5 || !name.ends_with(".list")) continue;
        if (!readFile(::dirfd(dir), entry->d_name, content)) continue;

        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            std::string_view path(content.data() + start, end - start);
            start = end + 1;
            while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
            if (path.empty() || path.front() != '/' || path == "/.") continue;
            index->hashes_.push_back(hashPath(path));

            const auto slash = path.find('/', 1);
            if (slash == std::string_view::npos) continue;
            const std::string first(path.substr(1, slash - 1));
            auto it = links.find(first);
            if (it == links.end()) it = links.emplace(first, topLevelTarget(rootForLinks, first)).first;
            if (!it->second) continue;
            rewritten = *it->second;
            rewritten.append(path.substr(slash));
            index->hashes_.push_back(hashPath(rewritten));
        }
    }
    ::closedir(dir);

    std::sort(index->hashes_.begin(), index->hashes_.end());
    index->hashes_.erase(std::unique(index->hashes_.begin(), index->hashes_.end()), index->hashes_.end());
    index->hashes_.shrink_to_fit();
    return index;
}

bool DpkgIndex::contains(std::string_view path) const {
    return std::binary_search(hashes_.begin(), hashes_.end(), hashPath(path));
}

}  // namespace harrowmet
