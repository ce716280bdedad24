#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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
/// Thread-safe; one instance is meant to be shared by the whole process.
class CodeSigningReader final : public ExecutableIdentitySource {
public:
    explicit CodeSigningReader(CodeSigningConfiguration configuration = CodeSigningConfiguration::installed(),
                               std::shared_ptr<const ProcReader> proc = std::make_shared<ProcReader>());

    /// The process-wide reader over /proc and the installed layout.
    static const std::shared_ptr<CodeSigningReader>& system();

    std::optional<ExecutableIdentity> identityOfProcess(std::int32_t processID) override;
    std::optional<ExecutableIdentity> identityOfFile(const std::string& path) override;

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

    ExecutableIdentity judge(const std::string& canonicalPath, const FileKey& key);
    std::shared_ptr<const DpkgIndex> currentIndex();
    std::optional<ExecutableIdentity> cached(const FileKey& key, const std::string* path) const;
    void store(const FileKey& key, const ExecutableIdentity& identity);

    const CodeSigningConfiguration configuration_;
    const std::shared_ptr<const ProcReader> proc_;

    mutable std::mutex mutex_;  // guards cache_ and index_ with its stamp; never held across I/O
    std::unordered_map<FileKey, Entry> cache_;
    std::shared_ptr<const DpkgIndex> index_;
    std::int64_t indexStamp_[4] = {-1, -1, -1, -1};  // mtimes (s, ns) of the info folder and status file

    std::mutex reloadMutex_;  // one reader of the dpkg database at a time
};

}  // namespace harrowmet
