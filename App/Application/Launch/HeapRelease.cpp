/*
 * Returns freed heap memory to the system, keeping no extra padding.
 */
#include "Application/Launch/HeapRelease.h"

#include <malloc.h>

namespace harrowmet {

void releaseFreedHeap() { ::malloc_trim(0); }

}  // namespace harrowmet
