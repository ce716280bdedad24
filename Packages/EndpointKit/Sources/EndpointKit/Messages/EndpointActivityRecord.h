#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "EndpointKit/Messages/EndpointVerdict.h"
#include "EndpointKit/Messages/Lineage.h"
#include "FirewallCore/Activity/ActivityEvent.h"
#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// One thing the enforcer reports. It leaves the enforcement package only as an ActivityEvent
/// (`activityEvent` below).
struct EndpointActivityRecord {
    enum class TrustedActivityKind { fileAccess, processLaunch };

    /// A decided program launch: the verdict given, its source, the parent's application and lineage.
    struct Exec {
        ProcessIdentity child;
        std::optional<AppIdentity> parentApp;
        EndpointVerdict verdict;
        PolicySource source;
        Lineage lineage;
        friend bool operator==(const Exec&, const Exec&) = default;
    };
    /// A decided file operation.
    struct File {
        ProcessIdentity process;
        FilePath path;
        FileOperationSet operations;
        EndpointVerdict verdict;
        PolicySource source;
        std::optional<AppIdentity> governingApp;
        Lineage lineage;
        friend bool operator==(const File&, const File&) = default;
    };
    /// How often trusted platform code did one kind of thing within one minute.
    struct TrustedApple {
        std::string subject;
        FilePath executable;
        std::optional<FilePath> originBundle;
        TrustedActivityKind kind;
        std::int64_t count;
        friend bool operator==(const TrustedApple&, const TrustedApple&) = default;
    };

    using Value = std::variant<Exec, File, TrustedApple>;
    Value value;

    friend bool operator==(const EndpointActivityRecord&, const EndpointActivityRecord&) = default;
};

/// The shared activity event of a record at `timestamp`. An asked operation is never reported as asked:
/// the record carries the verdict that was finally given.
ActivityEvent activityEvent(const EndpointActivityRecord& record, Date timestamp);

}  // namespace harrowmet
