#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet {

/// The services' disk copy of the newest snapshot envelope, so that they enforce from their first
/// moment after a restart. The file holds the bytes of SnapshotEnvelope::encoded(), or the text a service
/// received and decoded the envelope from.
///
/// A store never leaves a torn or empty file, even across a crash or power loss (an empty cache
/// would mean everything is allowed unrecorded after a reboot): the bytes go to a temporary file
/// created 0600 in the same folder, are flushed to disk, renamed over the cache, and the folder is
/// flushed so that the rename itself survives. The folder is kept at 0700 and the file at 0600.
/// A temporary file that an interrupted store left behind is removed by a later store once it is
/// an hour old.
///
/// No mutable shared state: load() and store() may run on any thread, and both services may write
/// the same file; the later of two simultaneous writes stays.
class SnapshotCache {
public:
    /// The folder of the services' root-owned state and the cache's name in it.
    static constexpr std::string_view privilegedFolder = "/var/lib/harrowmet";
    static constexpr std::string_view fileName = "policy-snapshot.json";

    /// The points of store() after which a test may stop it, as a crash there would: an exception
    /// thrown by the hook ends store() at that point.
    enum class WriteStep {
        temporaryWritten,  // the temporary file is written and flushed; the cache is not yet replaced
        replaced,          // the temporary file has replaced the cache and the folder is flushed
    };
    using StepHook = std::function<void(WriteStep step, const std::filesystem::path& temporaryFile)>;

    explicit SnapshotCache(std::filesystem::path fileURL, StepHook stepHook = {})
        : fileURL_(std::move(fileURL)), stepHook_(std::move(stepHook)) {}

    /// The cache both services share, in privilegedFolder.
    static SnapshotCache privileged();

    const std::filesystem::path& fileURL() const { return fileURL_; }

    /// The cached envelope, or none when the file is missing, cannot be read or does not decode.
    /// A file that is there but unusable is logged, once per file, and treated as absent.
    std::optional<SnapshotEnvelope> load() const;

    /// Writes the envelope when it is newer than the cached one (an unusable file counts as none).
    /// True when written; false, writing nothing, when the cache holds the same or a newer version.
    /// Throws std::system_error for folder, permission and write failures, and the encoder's error;
    /// an earlier cache then stays as it was.
    bool store(const SnapshotEnvelope& envelope) const;
    /// As store(envelope), writing `text` instead of encoding the envelope again: the text it was
    /// decoded from, as a service received it (encoding thousands of rules again costs about half
    /// of what decoding them does). The caller vouches that `text` decodes to `envelope`.
    bool store(const SnapshotEnvelope& envelope, std::string_view text) const;

    /// Removes the file; a failure (a missing file too) is ignored.
    void clear() const;

private:
    bool storeText(const SnapshotEnvelope& envelope, std::optional<std::string_view> given) const;

    std::filesystem::path fileURL_;
    StepHook stepHook_;
};

}  // namespace harrowmet
