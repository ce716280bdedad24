#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Features/Applications/List/ApplicationsListViewModel.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

/// One status chip as a row or a page draws it (never prominent in a row).
struct RowChip {
    LocalizedText text;
    SemanticStatus status = SemanticStatus::neutral;
    std::optional<std::string> systemImage;
    /// The tooltip; none for most chips.
    std::optional<LocalizedText> help;
    friend bool operator==(const RowChip&, const RowChip&) = default;
};

/// The facts the page computes for a row besides the list model's row.
struct ApplicationRowFacts {
    bool isPending = false;
    bool isMissing = false;
    bool isUndermined = false;
    bool isTrusted = false;
    bool isLocked = false;
    bool isHiddenApple = false;
    friend bool operator==(const ApplicationRowFacts&, const ApplicationRowFacts&) = default;
};

/// Everything one entry of the list draws, computed once per refresh.
struct ApplicationRowPresentation {
    AppIdentity id;
    AppRecord record;
    /// The display name, or the bundle identifier.
    std::string name;
    std::string bundleIdentifier;
    /// The registry's icon name.
    std::string icon;
    /// Where the program comes from ("origin.*"); none while that is looked up or for an
    /// application known by neither a location nor a path.
    std::optional<LocalizedText> origin;
    /// Not from a package: drawn orange, as on the application's page.
    bool isOutsidePackage = false;
    std::vector<RowChip> chips;
    ApplicationRowFacts facts;
    friend bool operator==(const ApplicationRowPresentation&, const ApplicationRowPresentation&) = default;
};

/// The chips of a row, leading to trailing: pending, missing, undermined, then the trusted chip, or
/// the hidden-platform chip, or the lock, network, file and preset chips.
std::vector<RowChip> applicationRowChips(const ApplicationsListViewModel::Row& row, const ApplicationRowFacts& facts);

/// The network chip of an effective network policy: isolation by a lock, else the mode.
RowChip networkChip(NetworkMode mode, bool isForcedIsolated, std::optional<std::string> systemImage);
/// The file chip of a default grant: the permission it amounts to.
RowChip fileChip(const FileAccessGrant& grant, std::optional<std::string> systemImage);

}  // namespace harrowmet
