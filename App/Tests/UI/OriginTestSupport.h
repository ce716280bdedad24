#pragma once

// Where programs come from, as a test decides: nothing is known until the test says so, and the
// screens are told as the real lookup tells them when a pass has ended.

#include <map>
#include <set>
#include <string>

#include "Platform/Concurrency/Signal.h"
#include "UI/PolicyPresentation/ProgramOriginText.h"

namespace harrowmet::testing {

struct FakeOrigins {
    std::map<std::string, ProgramOrigin> known;
    /// Every path a screen asked about.
    std::set<std::string> asked;
    Signal<> learnt;

    ProgramOriginLookup lookup() {
        ProgramOriginLookup lookup;
        lookup.origin = [this](const std::string& path) -> std::optional<ProgramOrigin> {
            asked.insert(path);
            const auto found = known.find(path);
            if (found == known.end()) return std::nullopt;
            return found->second;
        };
        lookup.observe = [this](std::function<void()> observer) { return learnt.connect(std::move(observer)); };
        return lookup;
    }
    /// The lookup of `path` ended with `origin`.
    void learn(const std::string& path, ProgramOrigin origin) {
        known.insert_or_assign(path, std::move(origin));
        learnt.emit();
    }
};

inline ProgramOrigin fromPackage(std::string name) { return {ProgramOrigin::Kind::debianPackage, std::move(name)}; }
inline ProgramOrigin fromNoPackage() { return {ProgramOrigin::Kind::notFromPackage, ""}; }

}  // namespace harrowmet::testing
