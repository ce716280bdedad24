#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/Task.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet {

/// The newest snapshot envelope a service has taken, as a serialised object: its operations run
/// one at a time on its queue and callers await their turn. It starts empty, only ever moves to a
/// higher version and is never cleared; of two racing updates the higher version stays.
class SnapshotHolder {
public:
    /// Serialised on a queue of its own.
    SnapshotHolder();
    /// Serialised on `queue` (tests pass a ManualExecutor), which must outlive the holder.
    explicit SnapshotHolder(Executor& queue);
    SnapshotHolder(const SnapshotHolder&) = delete;
    SnapshotHolder& operator=(const SnapshotHolder&) = delete;
    ~SnapshotHolder();

    /// The envelope held; null when none. Shared, never copied: an envelope is immutable.
    Task<std::shared_ptr<const SnapshotEnvelope>> envelope();
    /// Holds `envelope` when it is newer than the one held (or none is); returns the version held
    /// afterwards.
    Task<std::uint64_t> update(SnapshotEnvelope envelope);
    /// As update(envelope), holding this very envelope rather than a copy (a service shares what it
    /// received with its other readers); a null one changes nothing.
    Task<std::uint64_t> update(std::shared_ptr<const SnapshotEnvelope> envelope);
    /// The held envelope's version, 0 when none.
    Task<std::uint64_t> currentVersion();

private:
    std::shared_ptr<const SnapshotEnvelope> envelope_;  // touched only on the queue
    // Declared after the envelope so that it goes first: a queue finishes its queued jobs when it goes.
    std::unique_ptr<SerialQueue> ownQueue_;
    Executor& queue_;
};

}  // namespace harrowmet
