#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace harrowmet {

/// Every path that dpkg lists as installed (/var/lib/dpkg/info/*.list), kept as 64-bit hashes in a
/// sorted vector: about 1.3 MB for 160 000 paths instead of tens of megabytes of strings. A hash
/// collision could at worst call an unlisted file listed, and such a file still has to be
/// root-owned in root-owned folders, which only root can arrange.
///
/// Listed paths are read as on a merged-/usr system: a top-level folder that is a symbolic link
/// (/bin -> usr/bin) is replaced by its target, so /bin/true as listed matches /usr/bin/true as the
/// kernel reports it.
class DpkgIndex {
public:
    /// Reads every "*.list" of the folder. Unreadable files are skipped; a missing folder gives an
    /// empty index. `rootForLinks` is where top-level links are resolved ("/" in the programs).
    /// When `stop` turns true the reading ends early and the result is incomplete (for shutdown).
    static std::shared_ptr<const DpkgIndex> load(const std::string& infoFolder, const std::string& rootForLinks = "/",
                                                 const std::atomic<bool>* stop = nullptr);

    bool contains(std::string_view path) const;
    std::size_t count() const { return hashes_.size(); }

private:
    std::vector<std::uint64_t> hashes_;
};

}  // namespace harrowmet
