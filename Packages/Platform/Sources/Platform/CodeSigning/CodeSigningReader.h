#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Platform/CodeSigning/CodeSigningConfiguration.h"
#include "Platform/CodeSigning/DpkgIndex.h"
#include "Platform/CodeSigning/ExecutableIdentity.h"
#include "Platform/Process/FileKey.h"
#include "Platform/Process/ProcReader.h"

namespace harrowmet {

/// The identity of executable files from their owner, mode, folders, the product's install paths
/// and the dpkg database. Results are cached by (device, inode, modification time, size) and path,
/// so a changed or replaced file is judged afresh. The dpkg index is read on first need and read
/// again when dpkg's database changes.
///
/// Reading dpkg's database takes up to a second. A reader that loads it in the background
/// (loadIndexInBackground(); the process-wide system() reader does so from its creation) never
/// reads it on a judging thread: until the first index is there, a root-owned file that is not
/// the product's is judged as when dpkg lists nothing, unsigned (the identity of its path), which
/// grants no platform trust; such a judgement is not cached, so the file is judged again once the
/// index is there. While a changed database is read again, judgements use the previous index.
///
/// Thread-safe; one instance is meant to be shared by the whole process.
class CodeSigningReader final : public ExecutableIdentitySource {
public:
    explicit CodeSigningReader(CodeSigningConfiguration configuration = CodeSigningConfiguration::installed(),
                               std::shared_ptr<const ProcReader> proc = std::make_shared<ProcReader>());
    ~CodeSigningReader() override;
    CodeSigningReader(const CodeSigningReader&) = delete;
    CodeSigningReader& operator=(const CodeSigningReader&) = delete;

    /// From now on the dpkg index is read, now and whenever dpkg's database changes, on a thread of
    /// the reader's own; no judgement waits for it. Calling it again does nothing.
    void loadIndexInBackground();
    /// Whether an index has been read (in the background or on first need).
    bool hasIndex() const;
    /// Waits until an index has been read, at most `timeout`; true when one is there.
    bool waitForIndex(std::chrono::milliseconds timeout) const;

    /// The process-wide reader over /proc and the installed layout.
    static const std::shared_ptr<CodeSigningReader>& system();

    std::optional<ExecutableIdentity> identityOfProcess(std::int32_t processID) override;
    std::optional<ExecutableIdentity> identityOfFile(const std::string& path) override;
    /// Walks no path while the descriptor's file is known (the key comes from the descriptor).
    std::optional<ExecutableIdentity> identityOfOpenFile(int fd, const std::string& path) override;
    /// The descriptor's status is read once, for both.
    std::optional<ExecutableIdentity> identityAndKeyOfOpenFile(int fd, const std::string& path, FileKey& key) override;
    /// From the cache alone, after the descriptor's status.
    std::optional<ExecutableIdentity> knownIdentityOfOpenFile(int fd, const std::string& path, FileKey& key) override;
    /// From the cache alone.
    std::optional<ExecutableIdentity> knownIdentityOfKey(const FileKey& key, const std::string& path) override;

    /// The identity of the file at a canonical path whose key the caller has just read.
    ExecutableIdentity identityOfCanonicalFile(const std::string& canonicalPath, const FileKey& key);

    const CodeSigningConfiguration& configuration() const { return configuration_; }
    std::size_t cachedCount() const;
    /// Forgets every cached identity (the dpkg index stays).
    void clearCache();

private:
    struct Entry {
        std::string path;
        ExecutableIdentity identity;
    };

    /// What a judgement rests on: nothing of dpkg's (lasting), the dpkg index it consulted, or none
    /// because there was no index yet (not to be kept).
    struct Basis {
        bool keep = false;
        std::shared_ptr<const DpkgIndex> index;
        Basis() = default;
        explicit Basis(std::shared_ptr<const DpkgIndex> consulted) : keep(true), index(std::move(consulted)) {}
        static Basis lasting() {
            Basis basis;
            basis.keep = true;
            return basis;
        }
        explicit operator bool() const { return keep; }
    };
    std::pair<ExecutableIdentity, Basis> judge(const std::string& canonicalPath, const FileKey& key);
    std::shared_ptr<const DpkgIndex> currentIndex();
    void readStamp(std::int64_t stamp[4]) const;
    /// Makes `index` the current one, read under `stamp` (taken before the database was read).
    void install(std::shared_ptr<const DpkgIndex> index, const std::int64_t stamp[4]);
    void loaderLoop();
    std::optional<ExecutableIdentity> cached(const FileKey& key, const std::string* path) const;
    /// Caches the identity unless it rests on an index that is no longer the current one.
    void store(const FileKey& key, const ExecutableIdentity& identity, const Basis& basis);

    const CodeSigningConfiguration configuration_;
    const std::shared_ptr<const ProcReader> proc_;

    mutable std::mutex mutex_;  // guards cache_ and index_ with its stamp; never held across I/O
    std::unordered_map<FileKey, Entry> cache_;
    std::shared_ptr<const DpkgIndex> index_;
    std::int64_t indexStamp_[4] = {-1, -1, -1, -1};  // mtimes (s, ns) of the info folder and status file

    std::mutex reloadMutex_;  // one reader of the dpkg database at a time

    // The background loader: started once; asked to read the database when its stamp changed.
    mutable std::condition_variable indexChanged_;  // with mutex_: an index was installed
    std::condition_variable loadWanted_;            // with mutex_
    bool loadsInBackground_ = false;
    bool loadRequested_ = false;
    bool loading_ = false;
    std::int64_t loadingStamp_[4] = {-1, -1, -1, -1};  // the stamp of the database being read
    std::atomic<bool> stopping_{false};
    std::thread loader_;
};

}  // namespace harrowmet
