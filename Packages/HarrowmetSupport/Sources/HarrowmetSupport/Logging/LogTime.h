#pragma once

#include <ctime>
#include <string>

namespace harrowmet {

/// The local time a terminal's log line starts with, to the millisecond, a space after it
/// ("2026-12-18 09:41:07.250 "): a terminal keeps no time of its own, unlike the journal.
std::string logTimePrefix(const struct timespec& at);

}  // namespace harrowmet
