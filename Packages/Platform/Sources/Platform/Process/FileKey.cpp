/*
 * Builds one key from either kind of status, so an unchanged file compares equal whichever call
 * looked at it.
 */
#include "Platform/Process/FileKey.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace harrowmet {

FileKey FileKey::of(const struct stat& status) {
    // The nanoseconds tell apart two writes of equal length within one second, where the file
    // system records them.
    return FileKey{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                   static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                   static_cast<std::int64_t>(status.st_size)};
}

FileKey FileKey::of(const struct statx& status) {
    // makedev gives the device number fstat reports.
    return FileKey{static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor)),
                   static_cast<std::uint64_t>(status.stx_ino), static_cast<std::int64_t>(status.stx_mtime.tv_sec),
                   static_cast<std::int64_t>(status.stx_mtime.tv_nsec), static_cast<std::int64_t>(status.stx_size)};
}

}  // namespace harrowmet
