#pragma once

// The system's dynamic loaders (ld-linux*.so*, ld-musl-*.so*, ld64.so*): run directly they load and
// run another program as a mere read of it, so a process whose program is one of them has its first
// open of an ELF file decided as a launch of that file.

#include <string>
#include <string_view>
#include <vector>

namespace harrowmet::DynamicLoaders {

/// The canonical paths of the loaders in the system's library folders (/lib, /lib64, /usr/lib,
/// /usr/lib64 and their direct subfolders): root-owned regular ELF files writable by root alone. A
/// user's own copy of a loader is not one of them.
std::vector<std::string> system();

/// Whether a file name is a loader's name.
bool isLoaderName(std::string_view name);

/// Whether the open file starts with the ELF magic (read through the descriptor, never by path).
bool isElf(int fd);

}  // namespace harrowmet::DynamicLoaders
