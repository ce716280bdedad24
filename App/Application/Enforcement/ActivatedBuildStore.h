#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Application/Enforcement/ExtensionStatus.h"
#include "Platform/Concurrency/Task.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

/// A build text names a socket ("<service>.<build>.sock") and travels through settings written by the
/// user's own process: only [0-9A-Za-z.], 1 to 32 characters, is ever used.
bool isValidBuildText(std::string_view build);

/// Which build of each service was last activated.
class ActivatedBuildStore {
public:
    virtual ~ActivatedBuildStore() = default;
    virtual Task<std::optional<std::string>> lastActivatedBuild(ExtensionKind kind) = 0;
    virtual Task<void> recordActivatedBuild(std::string build, ExtensionKind kind) = 0;
};

/// Keeps the builds under "enforcement.activatedExtensionBuilds" as a map from identifier to build. A
/// failed read counts as nothing recorded; a failed write is logged and ignored. A stored build that is
/// not a valid build text reads as none, and such a build is never recorded.
class SettingsActivatedBuildStore final : public ActivatedBuildStore {
public:
    explicit SettingsActivatedBuildStore(std::shared_ptr<SettingsRepository> settings) : settings_(std::move(settings)) {}

    Task<std::optional<std::string>> lastActivatedBuild(ExtensionKind kind) override;
    Task<void> recordActivatedBuild(std::string build, ExtensionKind kind) override;

private:
    Task<std::map<std::string, std::string>> allBuilds();
    std::shared_ptr<SettingsRepository> settings_;
};

}  // namespace harrowmet
