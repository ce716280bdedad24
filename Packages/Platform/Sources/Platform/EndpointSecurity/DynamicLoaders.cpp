/*
 * Finds the dynamic loaders installed in the system's library folders and returns their resolved
 * paths, sorted and without repeats. The scan picks candidates by name, resolves links, and then
 * checks the target's owner, mode and first bytes. The name and magic tests keep no state and also
 * serve callers outside the scan.
 */
#include "Platform/EndpointSecurity/DynamicLoaders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace harrowmet {

namespace {

bool isTrustedLoaderFile(const std::string& path) {
    struct stat status {};
    // Testing the type before opening matters: opening a FIFO for reading could block.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    const bool elf = DynamicLoaders::isElf(fd);
    ::close(fd);
    return elf;
}

void collect(const std::string& folder, int depth, std::vector<std::string>& out) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + std::string(name);
        if (DynamicLoaders::isLoaderName(name)) {
            char resolved[PATH_MAX];
            // The checks apply to the link's target, and the target's path is what gets stored,
            // whatever the target is called.
            if (::realpath(path.c_str(), resolved) && isTrustedLoaderFile(resolved)) out.emplace_back(resolved);
        } else if (depth > 0 && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)) {
            // Some file systems report no entry type, so lstat decides. It does not follow links,
            // so a linked folder is not entered. Starting from depth 1, a folder such as
            // /lib/x86_64-linux-gnu is scanned at depth 0 and nothing below it.
            struct stat status {};
            if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) collect(path, depth - 1, out);
        }
    }
}

}  // namespace

bool DynamicLoaders::isLoaderName(std::string_view name) {
    // ld.so.cache, ld.so.conf and the like are no loaders; ld.so itself (a link on some systems) is.
    if (name == "ld.so") return true;
    for (const std::string_view prefix : {"ld-linux", "ld-musl-", "ld64.so"}) {
        // "ld-linux-x86-64.so.2" passes, while "ld-linux.txt" has the prefix but lacks ".so" and
        // fails.
        if (name.starts_with(prefix)) return name.find(".so") != std::string_view::npos;
    }
    return false;
}

bool DynamicLoaders::isElf(int fd) {
    char magic[4];
    ssize_t got;
    do {
        // Reading at offset 0 with pread leaves the descriptor's own position alone. A file
        // shorter than four bytes gives a short count and so is not ELF.
        got = ::pread(fd, magic, sizeof magic, 0);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

std::vector<std::string> DynamicLoaders::system() {
    std::vector<std::string> found;
    for (const char* folder : {"/lib", "/lib64", "/usr/lib", "/usr/lib64"}) collect(folder, 1, found);
    std::sort(found.begin(), found.end());
    // Where /lib is a link to /usr/lib, both scans yield the same resolved paths; unique only
    // drops neighbours, hence the sort first.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace harrowmet
