/*
 * Turns the enforcer's activity records into the events that are shown or stored, without keeping
 * any state. activityEvent picks a builder by the kind of record, and the caller supplies the
 * timestamp. The builders for launches and file accesses fill subject and team through chains of
 * fallbacks, from the application through the origin of the lineage to the acting process. The
 * builder for trusted activity copies a ready subject and a count instead.
 */
#include "EndpointKit/Messages/EndpointActivityRecord.h"

#include "FirewallCore/Identity/ApplicationBundle.h"

namespace harrowmet {

namespace {

// Who an event is about: the governing application, else the origin process of the lineage.
std::optional<std::string> subjectOf(const std::optional<AppIdentity>& app, const Lineage& lineage) {
    if (app) return app->signingIdentifier() ? *app->signingIdentifier() : app->bundleIdentifier();
    // An origin process always yields a subject, since its path is the last resort. Only a lineage
    // without one, and no application, returns nothing.
    if (const auto& origin = lineage.originProcess) {
        if (origin->signingIdentifier()) return *origin->signingIdentifier();
        if (origin->bundleIdentifier()) return *origin->bundleIdentifier();
        return origin->executablePath().string();
    }
    return std::nullopt;
}

// The acting program, named only when it is not the origin application itself or part of it.
std::optional<std::string> executableOf(const Lineage& lineage, const ProcessIdentity& process) {
    if (!lineage.originBundlePath) return std::nullopt;
    // The outermost bundle is compared, so a helper application nested inside the origin's bundle
    // counts as part of it and is not named, while a command-line tool started from it is.
    if (ApplicationBundle::outermost(process.executablePath()) == lineage.originBundlePath) return std::nullopt;
    return process.executablePath().string();
}

// Makes sure that the event has a subject: the path stands in when the process has no bundle
// identifier.
std::string subjectOrOwn(std::optional<std::string> subject, const ProcessIdentity& process) {
    if (subject) return std::move(*subject);
    if (process.bundleIdentifier()) return *process.bundleIdentifier();
    return process.executablePath().string();
}

std::optional<std::string> pathString(const std::optional<FilePath>& path) {
    if (!path) return std::nullopt;
    return path->string();
}

std::vector<std::string> chainStrings(const Lineage& lineage) {
    std::vector<std::string> chain;
    chain.reserve(lineage.chain.size());
    for (const FilePath& path : lineage.chain) chain.push_back(path.string());
    return chain;
}

std::optional<std::string> originTeam(const Lineage& lineage) {
    return lineage.originProcess ? lineage.originProcess->teamIdentifier() : std::nullopt;
}

ActivityEvent fromExec(const EndpointActivityRecord::Exec& r, Date timestamp) {
    std::optional<std::string> team = originTeam(r.lineage);
    // The origin's team comes before the child's, so a tool launched from an application is listed
    // under that application's team. The parent application's own team is not consulted.
    if (!team) team = r.child.teamIdentifier();
    return ActivityEvent(timestamp, ActivityEvent::Kind::processLaunch,
                         subjectOrOwn(subjectOf(r.parentApp, r.lineage), r.child), std::move(team),
                         r.parentApp ? std::optional(r.parentApp->bundleIdentifier()) : std::nullopt,
                         r.child.executablePath().string(), std::nullopt, std::nullopt, r.verdict.outcome(), r.source,
                         std::nullopt, 1, false, executableOf(r.lineage, r.child), pathString(r.lineage.originBundlePath),
                         chainStrings(r.lineage));
}

ActivityEvent fromFile(const EndpointActivityRecord::File& r, Date timestamp) {
    // The governing application comes first here, as it does for the subject. If it has no team,
    // the origin's or the process's is used, so the team can belong to another program than the
    // subject.
    std::optional<std::string> team = r.governingApp ? r.governingApp->teamIdentifier() : std::nullopt;
    if (!team) team = originTeam(r.lineage);
    if (!team) team = r.process.teamIdentifier();
    return ActivityEvent(timestamp, ActivityEvent::Kind::fileAccess,
                         subjectOrOwn(subjectOf(r.governingApp, r.lineage), r.process), std::move(team),
                         r.governingApp ? std::optional(r.governingApp->bundleIdentifier()) : std::nullopt,
                         r.path.string(), std::nullopt, r.operations, r.verdict.outcome(), r.source, std::nullopt, 1,
                         false, executableOf(r.lineage, r.process), pathString(r.lineage.originBundlePath),
                         chainStrings(r.lineage));
}

// One event stands for r.count activities, with a fixed outcome of allowed and no team or chain.
// Even for file accesses the path it carries is the program's, not that of a file.
ActivityEvent fromTrusted(const EndpointActivityRecord::TrustedApple& r, Date timestamp) {
    const ActivityEvent::Kind kind = r.kind == EndpointActivityRecord::TrustedActivityKind::processLaunch
                                         ? ActivityEvent::Kind::processLaunch
                                         : ActivityEvent::Kind::fileAccess;
    // Used for two arguments of the same call, so it is copied into both: their order of
    // evaluation is not fixed, and a move could leave the other one empty.
    std::string executable = r.executable.string();
    return ActivityEvent(timestamp, kind, r.subject, std::nullopt, std::nullopt, executable, std::nullopt, std::nullopt,
                         ActivityEvent::Outcome::allowed, PolicySource::global, std::nullopt, r.count, true, executable,
                         pathString(r.originBundle), {});
}

}  // namespace

ActivityEvent activityEvent(const EndpointActivityRecord& record, Date timestamp) {
    return std::visit(
        [&](const auto& r) -> ActivityEvent {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, EndpointActivityRecord::Exec>) return fromExec(r, timestamp);
            else if constexpr (std::is_same_v<R, EndpointActivityRecord::File>) return fromFile(r, timestamp);
            else return fromTrusted(r, timestamp);
        },
        record.value);
}

}  // namespace harrowmet
