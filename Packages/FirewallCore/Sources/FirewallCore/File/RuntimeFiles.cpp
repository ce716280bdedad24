#include "FirewallCore/File/RuntimeFiles.h"

#include <array>
#include <vector>

namespace harrowmet {

namespace {

constexpr FileOperationSet readable = FileOperationSet::read;
constexpr FileOperationSet device = FileOperationSet::read | FileOperationSet::modify;

constexpr RuntimeFiles::Entry runtimeEntries[] = {
    // The loader and the libraries it maps.
    {"/etc/ld.so.cache", false, readable},
    {"/etc/ld.so.preload", false, readable},
    {"/etc/ld.so.conf", false, readable},
    {"/etc/ld.so.conf.d", true, readable},
    {"/lib", true, readable},
    {"/lib32", true, readable},
    {"/lib64", true, readable},
    {"/libx32", true, readable},
    {"/usr/lib", true, readable},
    {"/usr/lib32", true, readable},
    {"/usr/lib64", true, readable},
    {"/usr/libx32", true, readable},
    {"/usr/local/lib", true, readable},
    // Shared data: locales, time zones, icons, themes, fonts.
    {"/usr/share", true, readable},
    {"/usr/local/share", true, readable},
    {"/etc/fonts", true, readable},
    {"/var/cache/fontconfig", true, readable},
    // What the C library reads for users, names, locale and time.
    {"/etc/nsswitch.conf", false, readable},
    {"/etc/passwd", false, readable},
    {"/etc/group", false, readable},
    {"/etc/hosts", false, readable},
    {"/etc/host.conf", false, readable},
    {"/etc/resolv.conf", false, readable},
    {"/etc/gai.conf", false, readable},
    {"/etc/services", false, readable},
    {"/etc/protocols", false, readable},
    {"/etc/localtime", false, readable},
    {"/etc/timezone", false, readable},
    {"/etc/locale.alias", false, readable},
    {"/etc/locale.conf", false, readable},
    {"/etc/default/locale", false, readable},
    // The process's own view of itself and of the processors it may use.
    {"/proc/self", true, readable},
    {"/proc/thread-self", true, readable},
    {"/sys/devices/system/cpu", true, readable},
    // Character devices every program may open.
    {"/dev/null", false, device},
    {"/dev/zero", false, device},
    {"/dev/full", false, device},
    {"/dev/random", false, readable},
    {"/dev/urandom", false, readable},
    {"/dev/tty", false, device},
};

/// The first components any entry starts with: a path under none of them is answered at once.
constexpr std::array<std::string_view, 9> tops = {"etc", "lib", "lib32", "lib64", "libx32", "usr", "var", "proc", "sys"};

struct Built {
    FilePath path;
    bool includesSubpaths;
    FileOperationSet operations;
};

const std::vector<Built>& built() {
    static const std::vector<Built> paths = [] {
        std::vector<Built> out;
        out.reserve(std::size(runtimeEntries));
        for (const RuntimeFiles::Entry& e : runtimeEntries) out.push_back({FilePath(e.path), e.includesSubpaths, e.operations});
        return out;
    }();
    return paths;
}

}  // namespace

std::span<const RuntimeFiles::Entry> RuntimeFiles::entries() { return runtimeEntries; }

FileOperationSet RuntimeFiles::operations(const FilePath& at) {
    if (at.isRoot()) return FileOperationSet::none;
    const std::string& first = at.components().front();
    bool candidate = first == "dev";
    for (std::string_view top : tops) candidate = candidate || first == top;
    if (!candidate) return FileOperationSet::none;
    FileOperationSet out;
    for (const Built& entry : built()) {
        const bool matches = entry.includesSubpaths ? entry.path.contains(at, FilePathMatchingOptions::caseSensitive)
                                                    : entry.path.isEqual(at, FilePathMatchingOptions::caseSensitive);
        if (matches) out = out | entry.operations;
    }
    return out;
}

}  // namespace harrowmet
