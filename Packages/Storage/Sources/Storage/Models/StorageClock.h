#pragma once

#include <functional>

#include "Platform/Time/Date.h"

namespace harrowmet {

/// The clock the repositories stamp their rows with; callable from any thread. Each write reads it
/// once, before it enters the database, and uses that date for every date of the call.
using StorageClock = std::function<Date()>;

}  // namespace harrowmet
