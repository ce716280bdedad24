#pragma once

#include <optional>

#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Identity/ProcessIdentity.h"

namespace harrowmet {

/// What the enforcer asks the application about when a file operation needs the user's decision.
struct FileAskRequest {
    ProcessIdentity process;
    std::optional<AppIdentity> governingApp;
    /// The path actually accessed.
    FilePath path;
    /// Where an answer is remembered: the deciding rule's path, or the accessed path's folder.
    FilePath rulePath;
    bool includesSubpaths;
    FileOperationSet operations;

    friend bool operator==(const FileAskRequest&, const FileAskRequest&) = default;
};

}  // namespace harrowmet
