#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "FirewallCore/Presets/PolicySection.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"
#include "UI/PolicyEditors/StoreFollowingModel.h"

namespace harrowmet {

/// One row of the global defaults hub.
struct GlobalDefaultRow {
    PolicySection section;
    std::string titleKey;
    std::string hintKey;
    std::string systemImage;
    std::size_t followers = 0;
    LocalizedText chipText;
    SemanticStatus chipStatus = SemanticStatus::neutral;
    friend bool operator==(const GlobalDefaultRow&, const GlobalDefaultRow&) = default;
};

/// The global defaults hub: the three defaults of the global policy, their current values and how
/// many registered applications follow each. Makes no edit. Main thread only.
class GlobalControlModel final : public StoreFollowingModel {
public:
    GlobalControlModel(PolicyStore& store, std::function<std::size_t()> registeredAppCount);

    /// Registered applications that follow the global default of `section`: the registered count less
    /// the catalog's entries with their own setting there, never below 0.
    std::size_t followerCount(PolicySection section) const;
    std::vector<GlobalDefaultRow> rows() const;
    /// "globalControl.defaults.footer %lld" with the number of registered applications.
    LocalizedText footer() const;

private:
    std::function<std::size_t()> registeredAppCount_;
};

/// The global child-process page: four choices, the one in force checked; picking one sets the
/// global policy's child-process policy and nothing else.
class GlobalChildProcessModel final : public StoreFollowingModel {
public:
    /// `followers` is counted by the hub when it opens the page and kept.
    GlobalChildProcessModel(PolicyStore& store, std::size_t followers);

    ChildProcessPolicy current() const { return store_.catalog().global.childProcess; }
    LocalizedText impactText() const;
    Task<void> choose(ChildProcessPolicy policy);

private:
    std::size_t followers_;
};

}  // namespace harrowmet
