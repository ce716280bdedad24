#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "FirewallCore/Policy/PolicyCatalog.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

/// What replacing the whole configuration with an imported rules document would change, shown before
/// anything is replaced. Applications are compared as identities (bundle, team and signing
/// identifier all equal). A plain value; main thread only.
class ImportConfirmModel {
public:
    /// How many hosts of each global list the review note names.
    static constexpr std::size_t namedHostLimit = 10;

    /// `ownProgramEntries`: entries of the product's own programs already taken out of `incoming`.
    ImportConfirmModel(PolicyCatalog incoming, PolicyCatalog current, std::size_t ownProgramEntries = 0);

    const PolicyCatalog& incoming() const { return incoming_; }

    /// The lines of the summary box, in order: applications with own settings, new and removed,
    /// the global allow and block lists, the locks, the locks removed (only when any), the entries of
    /// the product's own programs left out (only when any).
    std::vector<LocalizedText> summaryLines() const;
    /// One plain English sentence about the import: the user's note for the assistant's review.
    std::string changeSummary() const;

    std::size_t newApps() const;
    std::size_t removedApps() const;
    std::size_t forcedCount() const;
    std::size_t removedLocks() const;

    static bool hasGlobalLock(const PolicyCatalog& catalog);

private:
    PolicyCatalog incoming_;
    PolicyCatalog current_;
    std::size_t ownProgramEntries_;
};

}  // namespace harrowmet
