#include "Platform/CodeSigning/CodeSigningReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace harrowmet {

namespace {

constexpr mode_t groupOrOtherWritable = S_IWGRP | S_IWOTH;

bool isRootOwnedAndClosed(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & groupOrOtherWritable) == 0;
}

// Every folder from the file's parent up to "/" is a real folder that only root can change.
bool foldersAreRootOwned(const std::string& path) {
    std::string folder = path;
    for (;;) {
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos) return false;
        folder.resize(slash == 0 ? 1 : slash);
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !isRootOwnedAndClosed(status))
            return false;
        if (folder == "/") return true;
    }
}

ExecutableIdentity unsignedIdentity(std::string path) {
    return ExecutableIdentity{ExecutableIdentity::Kind::unsigned_, std::move(path), std::nullopt, std::nullopt};
}

}  // namespace

CodeSigningReader::CodeSigningReader(CodeSigningConfiguration configuration, std::shared_ptr<const ProcReader> proc)
    : configuration_(std::move(configuration)), proc_(std::move(proc)) {}

CodeSigningReader::~CodeSigningReader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    loadWanted_.notify_all();
    if (loader_.joinable()) loader_.join();
}

const std::shared_ptr<CodeSigningReader>& CodeSigningReader::system() {
    // Created as a program starts: the index is ready, or nearly, by the first judgement.
    static const std::shared_ptr<CodeSigningReader> reader = [] {
        auto made = std::make_shared<CodeSigningReader>();
        made->loadIndexInBackground();
        return made;
    }();
    return reader;
}

void CodeSigningReader::loadIndexInBackground() {
    std::lock_guard lock(mutex_);
    if (loadsInBackground_) return;
    loadsInBackground_ = true;
    loadRequested_ = true;
    loader_ = std::thread([this] { loaderLoop(); });
}

void CodeSigningReader::loaderLoop() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            loadWanted_.wait(lock, [this] { return loadRequested_ || stopping_; });
            if (stopping_) return;
            loadRequested_ = false;
        }
        std::int64_t stamp[4];
        readStamp(stamp);
        {
            std::lock_guard lock(mutex_);
            loading_ = true;
            std::copy(stamp, stamp + 4, loadingStamp_);
        }
        auto index = DpkgIndex::load(configuration_.dpkgInfoFolder, "/", &stopping_);
        if (stopping_) return;
        install(std::move(index), stamp);
        std::lock_guard lock(mutex_);
        loading_ = false;
    }
}

bool CodeSigningReader::hasIndex() const {
    std::lock_guard lock(mutex_);
    return index_ != nullptr;
}

bool CodeSigningReader::waitForIndex(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return indexChanged_.wait_for(lock, timeout, [this] { return index_ != nullptr; });
}

std::optional<ExecutableIdentity> CodeSigningReader::identityOfProcess(std::int32_t processID) {
    if (processID <= 0) return std::nullopt;
    auto link = proc_->executableLink(processID);
    if (!link) return std::nullopt;
    const auto key = proc_->executableFileKey(processID);
    if (!key) return std::nullopt;

    if (link->isDeleted) {
        // Removed or replaced since the process started (an upgrade, or someone swapping the file):
        // only a file judged while it was still in place keeps its identity.
        if (auto known = cached(*key, nullptr)) return known;
        return unsignedIdentity(std::move(link->path));
    }
    // The kernel's path is canonical for our root; a path that now names another file, or none,
    // says nothing about the running code.
    struct stat named {};
    if (::stat(link->path.c_str(), &named) != 0 || !(FileKey::of(named) == *key)) {
        if (auto known = cached(*key, nullptr)) return known;
        return unsignedIdentity(std::move(link->path));
    }
    return identityOfCanonicalFile(link->path, *key);
}

std::optional<ExecutableIdentity> CodeSigningReader::identityOfFile(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    const std::string canonical(resolved);
    struct stat status {};
    if (::stat(canonical.c_str(), &status) != 0) return std::nullopt;
    return identityOfCanonicalFile(canonical, FileKey::of(status));
}

std::optional<ExecutableIdentity> CodeSigningReader::identityOfOpenFile(int fd, const std::string& path) {
    FileKey key;
    return identityAndKeyOfOpenFile(fd, path, key);
}

std::optional<ExecutableIdentity> CodeSigningReader::identityAndKeyOfOpenFile(int fd, const std::string& path, FileKey& key) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    key = FileKey::of(status);
    if (status.st_nlink == 0) return std::nullopt;
    // A file judged afresh is looked up by its path and must have the descriptor's key there (judge):
    // a path that names another file in this service's view of the mounts makes it unsigned.
    return identityOfCanonicalFile(path, key);
}

std::optional<ExecutableIdentity> CodeSigningReader::knownIdentityOfOpenFile(int fd, const std::string& path, FileKey& key) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_nlink == 0) return std::nullopt;
    key = FileKey::of(status);
    return cached(key, &path);
}

std::optional<ExecutableIdentity> CodeSigningReader::knownIdentityOfKey(const FileKey& key, const std::string& path) {
    return cached(key, &path);
}

ExecutableIdentity CodeSigningReader::identityOfCanonicalFile(const std::string& canonicalPath, const FileKey& key) {
    if (auto known = cached(key, &canonicalPath)) return std::move(*known);
    auto [identity, basis] = judge(canonicalPath, key);
    // Kept unless it rests on an index that is missing or has been replaced meanwhile (the
    // replacement emptied the cache; this answer must not outlive it).
    if (basis) store(key, identity, basis);
    return identity;
}

std::pair<ExecutableIdentity, CodeSigningReader::Basis> CodeSigningReader::judge(const std::string& canonicalPath,
                                                                                const FileKey& key) {
    struct stat status {};
    if (::lstat(canonicalPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !(FileKey::of(status) == key) ||
        !isRootOwnedAndClosed(status) || !foldersAreRootOwned(canonicalPath))
        return {unsignedIdentity(canonicalPath), Basis::lasting()};

    for (const auto& product : configuration_.productBinaries) {
        if (product.path == canonicalPath)
            return {ExecutableIdentity{ExecutableIdentity::Kind::product, canonicalPath, product.signingIdentifier,
                                       configuration_.productTeamIdentifier},
                    Basis::lasting()};
    }
    auto index = currentIndex();
    // No index yet (it is being read in the background): as when dpkg lists nothing, for now.
    if (!index) return {unsignedIdentity(canonicalPath), Basis{}};
    if (index->contains(canonicalPath))
        return {ExecutableIdentity{ExecutableIdentity::Kind::platform, canonicalPath, std::nullopt, std::nullopt},
                Basis{std::move(index)}};
    return {unsignedIdentity(canonicalPath), Basis{std::move(index)}};
}

void CodeSigningReader::readStamp(std::int64_t stamp[4]) const {
    struct stat status {};
    const std::string* paths[2] = {&configuration_.dpkgInfoFolder, &configuration_.dpkgStatusFile};
    for (int i = 0; i < 2; ++i) {
        if (::stat(paths[i]->c_str(), &status) == 0) {
            stamp[2 * i] = status.st_mtim.tv_sec;
            stamp[2 * i + 1] = status.st_mtim.tv_nsec;
        } else {
            stamp[2 * i] = stamp[2 * i + 1] = -2;  // missing: an empty index, read again once it appears
        }
    }
}

void CodeSigningReader::install(std::shared_ptr<const DpkgIndex> index, const std::int64_t stamp[4]) {
    {
        std::lock_guard lock(mutex_);
        const bool replacing = index_ != nullptr;
        index_ = std::move(index);
        std::copy(stamp, stamp + 4, indexStamp_);
        // Packages came or went: what was judged against the old database may be wrong now.
        if (replacing) cache_.clear();
    }
    indexChanged_.notify_all();
}

std::shared_ptr<const DpkgIndex> CodeSigningReader::currentIndex() {
    auto matches = [this](const std::int64_t stamp[4]) {
        return index_ && std::equal(stamp, stamp + 4, indexStamp_);
    };

    std::int64_t stamp[4];
    readStamp(stamp);
    {
        std::lock_guard lock(mutex_);
        if (matches(stamp)) return index_;
        if (loadsInBackground_) {
            // The loader reads it; until then the index there is (or none) serves.
            // Unless the database as it is now is being read already.
            const bool beingRead = loading_ && std::equal(stamp, stamp + 4, loadingStamp_);
            if (!loadRequested_ && !beingRead) {
                loadRequested_ = true;
                loadWanted_.notify_one();
            }
            return index_;
        }
    }
    // Reading the database takes tens of milliseconds, and during an upgrade it changes again and
    // again: while one thread reads it, the others go on with the previous index instead of waiting.
    std::unique_lock reload(reloadMutex_, std::try_to_lock);
    if (!reload.owns_lock()) {
        {
            std::lock_guard lock(mutex_);
            if (index_) return index_;
        }
        reload.lock();  // nothing to go on with yet
    }
    {
        std::lock_guard lock(mutex_);
        if (matches(stamp)) return index_;  // another thread read it meanwhile
    }
    auto index = DpkgIndex::load(configuration_.dpkgInfoFolder);
    install(index, stamp);
    return index;
}

std::optional<ExecutableIdentity> CodeSigningReader::cached(const FileKey& key, const std::string* path) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    if (it == cache_.end() || (path && it->second.path != *path)) return std::nullopt;
    return it->second.identity;
}

void CodeSigningReader::store(const FileKey& key, const ExecutableIdentity& identity, const Basis& basis) {
    std::lock_guard lock(mutex_);
    if (basis.index && basis.index != index_) return;
    if (cache_.size() >= configuration_.cacheLimit) cache_.clear();
    cache_.insert_or_assign(key, Entry{identity.path, identity});
}

std::size_t CodeSigningReader::cachedCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

void CodeSigningReader::clearCache() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

}  // namespace harrowmet
