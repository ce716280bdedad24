#pragma once

#include <filesystem>
#include <stdlib.h>
#include <string>

namespace harrowmet::testing {

/// A private folder (0700, like the root state folder), removed with everything in it.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "listener-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~PrivateFolder() { std::filesystem::remove_all(path_); }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace harrowmet::testing
