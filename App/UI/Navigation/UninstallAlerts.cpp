/*
 * Composes the question asked before the protection is removed and the report shown afterwards.
 * For a partial removal, `listsOf` sorts each part's outcome into removed or remaining, and
 * `appendSection` turns each list into a block of lines. The text grows as a pattern of numbered
 * placeholders beside a vector of arguments, and the two must stay in step: placeholder n stands
 * for the nth argument. Every piece is nested as a localized text of its own.
 */
#include "UI/Navigation/UninstallAlerts.h"

#include <vector>

#include "UI/Localization/ShellKeys.h"

namespace harrowmet {
namespace {

// A key added here also has to be added to `uninstallLocalizationKeys`, which repeats the list by
// hand.
constexpr const char* confirmTitle = "uninstall.confirm.title";
constexpr const char* confirmMessage = "uninstall.confirm.message";
constexpr const char* confirmButton = "uninstall.confirm.confirm";
constexpr const char* doneTitle = "uninstall.done.title";
constexpr const char* doneMessage = "uninstall.done.message";
constexpr const char* partialTitle = "uninstall.partial.title";
constexpr const char* removedHeader = "uninstall.partial.removed";
constexpr const char* remainingHeader = "uninstall.partial.remaining";
constexpr const char* partialHint = "uninstall.partial.hint";
constexpr const char* itemFilter = "uninstall.item.filter";
constexpr const char* itemFilterRules = "uninstall.item.filterRules";
constexpr const char* itemNetworkService = "uninstall.item.networkService";
constexpr const char* itemEndpointService = "uninstall.item.endpointService";
constexpr const char* itemLoginItem = "uninstall.item.loginItem";
constexpr const char* itemNoAnswer = "uninstall.item.noAnswer %@";

struct Lists {
    std::vector<LocalizedText> removed;
    std::vector<LocalizedText> remaining;
};

void addService(Lists& lists, UninstallReport::Service outcome, const char* key) {
    switch (outcome) {
        case UninstallReport::Service::removed: lists.removed.emplace_back(key); break;
        case UninstallReport::Service::failed: lists.remaining.emplace_back(key); break;
        // A service that gave no answer is not known to be gone, so it is listed as remaining,
        // with its name nested inside the "no answer" text.
        case UninstallReport::Service::noAnswer:
            lists.remaining.push_back(LocalizedText(itemNoAnswer, {nested(LocalizedText(key))}));
            break;
    }
}

// Entries come out in a fixed order: filter, network service, endpoint service, login item. The
// filter and each service add one line for any of the outcomes handled here.
Lists listsOf(const UninstallReport& report) {
    Lists lists;
    switch (report.filter) {
        case UninstallReport::Filter::off: lists.removed.emplace_back(itemFilter); break;
        case UninstallReport::Filter::rulesRemovedByHelper: lists.removed.emplace_back(itemFilterRules); break;
        case UninstallReport::Filter::failed: lists.remaining.emplace_back(itemFilter); break;
        case UninstallReport::Filter::rulesLeft: lists.remaining.emplace_back(itemFilterRules); break;
    }
    addService(lists, report.networkService, itemNetworkService);
    addService(lists, report.endpointService, itemEndpointService);
    // A login item outcome other than these two adds no line to either list.
    if (report.loginItem == UninstallReport::LoginItem::removed) lists.removed.emplace_back(itemLoginItem);
    if (report.loginItem == UninstallReport::LoginItem::failed) lists.remaining.emplace_back(itemLoginItem);
    return lists;
}

/// "Header\n• a\n• b": one line per entry under its header.
void appendSection(std::string& pattern, std::vector<LocalizedText::Argument>& arguments, const char* header,
                   const std::vector<LocalizedText>& entries) {
    // An empty list leaves out its header too, so no heading stands without entries.
    if (entries.empty()) return;
    // The argument is added first and the new size is its number, because placeholders count from
    // 1: the first text added becomes "%1".
    const auto placeholder = [&arguments](LocalizedText text) {
        arguments.push_back(nested(std::move(text)));
        return "%" + std::to_string(arguments.size());
    };
    if (!pattern.empty()) pattern += "\n\n";
    pattern += placeholder(LocalizedText(header));
    for (const LocalizedText& entry : entries) pattern += "\n• " + placeholder(entry);
}

}  // namespace

// The confirm button has to stay first, since `uninstallConfirmButton` identifies it by index 0.
AlertRequest uninstallConfirmationAlert() {
    return AlertRequest{LocalizedText(confirmTitle),
                        LocalizedText(confirmMessage),
                        {AlertRequest::Button{LocalizedText(confirmButton), false, true},
                         AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionCancel)), true, false}}};
}

AlertRequest uninstallOutcomeAlert(const UninstallReport& report) {
    const std::vector<AlertRequest::Button> ok{AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionOK)), true, false}};
    // A complete removal needs no lists, so the short text is used and the outcomes are not
    // sorted.
    if (report.isComplete()) return AlertRequest{LocalizedText(doneTitle), LocalizedText(doneMessage), ok};
    const Lists lists = listsOf(report);
    std::string pattern;
    std::vector<LocalizedText::Argument> arguments;
    appendSection(pattern, arguments, removedHeader, lists.removed);
    appendSection(pattern, arguments, remainingHeader, lists.remaining);
    // The hint's number is taken before it is added, hence the + 1. With two parts removed and one
    // remaining, the pattern is "%1\n• %2\n• %3\n\n%4\n• %5\n\n%6": the headers are 1 and 4, the
    // hint is 6.
    pattern += "\n\n%" + std::to_string(arguments.size() + 1);
    arguments.push_back(nested(LocalizedText(partialHint)));
    return AlertRequest{LocalizedText(partialTitle), LocalizedText::composed(std::move(pattern), std::move(arguments)), ok};
}

// `itemNoAnswer` is listed with its "%@", since the placeholder is part of the key.
std::set<std::string> uninstallLocalizationKeys() {
    return {confirmTitle,     confirmMessage,  confirmButton,     doneTitle,          doneMessage,
            partialTitle,     removedHeader,   remainingHeader,   partialHint,        itemFilter,
            itemFilterRules,  itemNetworkService, itemEndpointService, itemLoginItem, itemNoAnswer,
            std::string(ShellKeys::actionCancel), std::string(ShellKeys::actionOK)};
}

}  // namespace harrowmet
