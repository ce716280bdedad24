/*
 * Answers identity lookups from two maps in memory that the setters fill, one keyed by process
 * identifier and one by path, both guarded by one mutex. Paths are compared exactly as given, with
 * no symbolic link resolved. Lookups by open descriptor keep the base class's defaults, so
 * identityOfOpenFile ends in the path map.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/CodeSigning/ExecutableIdentity.h"

namespace harrowmet {

/// A fixed table of identities, for tests: by process identifier and by path.
class TableIdentitySource final : public ExecutableIdentitySource {
public:
    // An empty identity removes the entry, after which the lookup answers none, as for a process
    // that is gone.
    void setProcess(std::int32_t processID, std::optional<ExecutableIdentity> identity) {
        std::lock_guard lock(mutex_);
        if (identity) processes_[processID] = std::move(*identity);
        else processes_.erase(processID);
    }
    void setFile(const std::string& path, std::optional<ExecutableIdentity> identity) {
        std::lock_guard lock(mutex_);
        if (identity) files_[path] = std::move(*identity);
        else files_.erase(path);
    }

    std::optional<ExecutableIdentity> identityOfProcess(std::int32_t processID) override {
        std::lock_guard lock(mutex_);
        auto it = processes_.find(processID);
        if (it == processes_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<ExecutableIdentity> identityOfFile(const std::string& path) override {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::mutex mutex_;
    std::map<std::int32_t, ExecutableIdentity> processes_;
    std::map<std::string, ExecutableIdentity> files_;
};

}  // namespace harrowmet
