/*
 * Turns the facts about one application into the ordered chips drawn on its row. Warnings come
 * first and can add up; after them a trusted or hidden application gets one closing chip, while
 * any other gets its network, file and mode chips. Two small helpers build the network and file
 * chips, taking text and colour from the same value so that they agree.
 */
#include "Features/Applications/List/ApplicationRow.h"

#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

// Forced isolation wins over the network mode: the chip then reads as full isolation with the
// block status, whatever mode was passed in.
RowChip networkChip(NetworkMode mode, bool isForcedIsolated, std::optional<std::string> systemImage) {
    if (isForcedIsolated)
        return {LocalizedText(std::string(title(ProtectionMode::fullIsolation))), SemanticStatus::block,
                std::move(systemImage), std::nullopt};
    return {LocalizedText(std::string(title(mode))), status(mode), std::move(systemImage), std::nullopt};
}

RowChip fileChip(const FileAccessGrant& grant, std::optional<std::string> systemImage) {
    const FilePermission permission = grant.permission();
    return {LocalizedText(std::string(title(permission))), status(permission), std::move(systemImage), std::nullopt};
}

std::vector<RowChip> applicationRowChips(const ApplicationsListViewModel::Row& row, const ApplicationRowFacts& facts) {
    std::vector<RowChip> chips;
    if (facts.isPending) chips.push_back({LocalizedText("applications.pending"), SemanticStatus::ask, std::nullopt, std::nullopt});
    if (facts.isMissing)
        chips.push_back({LocalizedText("applications.missing"), SemanticStatus::ask, std::nullopt,
                         LocalizedText("applications.missing.help")});
    if (facts.isUndermined)
        chips.push_back({LocalizedText("proxy.undermined.chip"), SemanticStatus::ask, std::nullopt,
                         LocalizedText("proxy.undermined.help")});
    // Returning here leaves out the lock and policy chips. A pending, trusted application gets two
    // chips, pending and trusted, even when it is also locked.
    if (facts.isTrusted) {
        chips.push_back({LocalizedText("applications.trusted"), SemanticStatus::neutral, "checkmark.shield", std::nullopt});
        return chips;
    }
    // Tested after trust, so an application with both facts shows only the trusted chip.
    if (facts.isHiddenApple) {
        chips.push_back({LocalizedText("applications.appleHidden"), SemanticStatus::neutral, "apple.logo", std::nullopt});
        return chips;
    }
    // The lock chip precedes the policy chips: a locked application with no warnings shows four,
    // in the order lock, network, file, mode.
    if (facts.isLocked) chips.push_back({LocalizedText("badge.forced"), SemanticStatus::ask, "lock", std::nullopt});
    chips.push_back(networkChip(row.networkMode.value, row.isForcedIsolated, "network"));
    chips.push_back(fileChip(row.defaultFileGrant.value, "folder"));
    chips.push_back({LocalizedText(std::string(title(row.mode))), status(row.mode), std::nullopt, std::nullopt});
    return chips;
}

}  // namespace harrowmet
