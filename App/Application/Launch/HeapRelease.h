#pragma once

#include "Platform/Concurrency/Clock.h"

namespace harrowmet {

/// How long after the start the heap it freed is handed back: by then the first snapshot has been
/// sent and the activity loaded.
inline constexpr Duration heapReleaseDelay = std::chrono::seconds(10);

/// Hands the heap memory that was freed back to the system. The allocator keeps freed pages for
/// reuse, and the start frees a lot at once (the catalog decoded from the database, the first
/// snapshot compiled and encoded for the services): without this the application would carry the
/// start's peak for the rest of its run.
void releaseFreedHeap();

}  // namespace harrowmet
