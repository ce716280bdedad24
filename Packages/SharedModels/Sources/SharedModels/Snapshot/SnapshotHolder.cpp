/*
 * Runs each read and replacement of the held envelope as one job on the queue, so comparing
 * versions and storing the winner can't be split by another caller. Both update overloads apply
 * the same test and return the version held afterwards.
 */
#include "SharedModels/Snapshot/SnapshotHolder.h"

#include <utility>

#include "Platform/Concurrency/RunOn.h"

namespace harrowmet {

// queue_ can bind to *ownQueue_ because ownQueue_ is declared first and so initialised first.
SnapshotHolder::SnapshotHolder()
    : ownQueue_(std::make_unique<SerialQueue>("harrowmet.snapshot")), queue_(*ownQueue_) {}

SnapshotHolder::SnapshotHolder(Executor& queue) : queue_(queue) {}

SnapshotHolder::~SnapshotHolder() = default;

Task<std::shared_ptr<const SnapshotEnvelope>> SnapshotHolder::envelope() {
    co_return co_await runOn(queue_, [this] { return envelope_; });
}

Task<std::uint64_t> SnapshotHolder::update(SnapshotEnvelope envelope) {
    // Capturing the parameter by reference works because it lives in the coroutine's frame, which
    // stays while the job is awaited.
    co_return co_await runOn(queue_, [this, &envelope] {
        // Newer means a strictly greater version: the same version is never taken again.
        if (envelope_ && envelope_->version() >= envelope.version()) return envelope_->version();
        envelope_ = std::make_shared<const SnapshotEnvelope>(std::move(envelope));
        return envelope_->version();
    });
}

Task<std::uint64_t> SnapshotHolder::update(std::shared_ptr<const SnapshotEnvelope> envelope) {
    co_return co_await runOn(queue_, [this, &envelope] {
        // On an equal version the object already held stays.
        if (envelope && (!envelope_ || envelope_->version() < envelope->version())) envelope_ = std::move(envelope);
        return envelope_ ? envelope_->version() : std::uint64_t{0};
    });
}

Task<std::uint64_t> SnapshotHolder::currentVersion() {
    co_return co_await runOn(queue_, [this] { return envelope_ ? envelope_->version() : std::uint64_t{0}; });
}

}  // namespace harrowmet
