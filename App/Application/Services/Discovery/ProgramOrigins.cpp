/*
 * Answers from a cache and fills it in batches. An unknown path goes from waiting_ to inFlight_
 * when a pass starts, and into known_ when it finishes. One pass runs at a time: the lookup on the
 * background executor, the members touched on the main one.
 */
#include "Application/Services/Discovery/ProgramOrigins.h"

#include <utility>

namespace harrowmet {

ProgramOrigins::ProgramOrigins(Executor& main, Executor& background, Lookup lookup)
    : main_(main), background_(background), lookup_(std::move(lookup)) {}

std::optional<ProgramOrigin> ProgramOrigins::origin(const std::string& path) {
    const FilePath program(path);
    // Flatpak and Snap applications are told by their path alone: no need to wait.
    if (std::optional<ProgramOrigin> sandboxed = ProgramOrigin::sandboxedApplication(program)) return sandboxed;
    if (const auto found = known_.find(path); found != known_.end()) return found->second;
    // Screens ask again on every redraw; a path the running pass reads waits for that pass only.
    if (inFlight_.contains(path)) return std::nullopt;
    waiting_.insert(path);
    startPass();
    return std::nullopt;
}

void ProgramOrigins::startPass() {
    if (running_ || waiting_.empty() || !lookup_) return;
    running_ = true;
    // Emptying waiting_ lets later paths gather for the next pass: while a is read, b and c arrive
    // and share one lookup.
    std::set<std::string> asked = std::exchange(waiting_, {});
    inFlight_ = asked;
    const std::weak_ptr<ProgramOrigins> weak = weak_from_this();
    // The task holds its own copy of the lookup and a weak pointer, so it may outlive this object;
    // its answer is then dropped.
    background_.post([weak, lookup = lookup_, asked = std::move(asked), &main = main_]() mutable {
        std::map<std::string, std::string> owners = lookup(asked);
        main.post([weak, asked = std::move(asked), owners = std::move(owners)]() mutable {
            if (const auto self = weak.lock()) self->finishPass(std::move(asked), std::move(owners));
        });
    });
}

void ProgramOrigins::finishPass(std::set<std::string> asked, std::map<std::string, std::string> owners) {
    running_ = false;
    inFlight_.clear();
    for (const std::string& path : asked) {
        const auto owner = owners.find(path);
        // A path without an owner is stored too, so it is not looked up again.
        known_.insert_or_assign(
            path, ProgramOrigin::of(FilePath(path), owner == owners.end() ? std::nullopt : std::optional(owner->second)));
    }
    startPass();
    changed_.emit();
}

}  // namespace harrowmet
