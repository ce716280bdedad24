#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "FirewallCore/Activity/ActivityEvent.h"
#include "UI/DesignSystem/SemanticStatus.h"

namespace harrowmet {

class ApplicationRegistry;

/// The names under which activity is shown, shared by the feed and the detail page.
namespace ActivityNaming {
/// The registered record's display name (else its bundle identifier); without a record the name of the
/// event's origin bundle path; else the subject identifier. Valid UTF-8 in every case.
std::string originName(const ActivityEvent& event, const ApplicationRegistry* registry);
/// The last component of the event's executable; none without one.
std::optional<std::string> programName(const ActivityEvent& event);
/// The path of the program that acted: the event's executable, else a subject known by its path;
/// none when the event names no program by its path.
std::optional<std::string> programPath(const ActivityEvent& event);
}  // namespace ActivityNaming

/// The outcome's chip: its text key and its status.
std::string_view title(ActivityEvent::Outcome outcome);
SemanticStatus status(ActivityEvent::Outcome outcome);
/// The symbol of an event kind in lists.
std::string_view systemImage(ActivityEvent::Kind kind);

}  // namespace harrowmet
