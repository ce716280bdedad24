/*
 * Turns the store's catalog and error notifications into one `changed` signal; the payloads are
 * ignored, and listeners read the current state back from the store.
 */
#include "UI/PolicyEditors/StoreFollowingModel.h"

namespace harrowmet {

StoreFollowingModel::StoreFollowingModel(PolicyStore& store) : store_(store) {
    catalog_ = store_.observeCatalog([this](const PolicyCatalog&) { changed.emit(); });
    error_ = store_.observeLastError([this](const std::optional<UserFacingError>&) { changed.emit(); });
}

std::optional<std::string> StoreFollowingModel::errorKey() const {
    if (const auto& error = store_.lastError()) return error->messageKey;
    return std::nullopt;
}

}  // namespace harrowmet
