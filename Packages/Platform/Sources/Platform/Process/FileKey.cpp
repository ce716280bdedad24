#include "Platform/Process/FileKey.h"

#include <sys/stat.h>

namespace harrowmet {

FileKey FileKey::of(const struct stat& status) {
    return FileKey{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                   static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                   static_cast<std::int64_t>(status.st_size)};
}

}  // namespace harrowmet
