#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

/// Asks the user for one folder without waiting: `choose` returns at once and `onEnd` later receives
/// the chosen folder's path with symbolic links resolved, or nothing when the chooser was cancelled
/// or failed. `onEnd` runs on the main thread, at most once.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    virtual void choose(LocalizedText title, std::function<void(std::optional<std::string> folder)> onEnd) = 0;
};

/// Records each request; a test answers it.
class FakeFolderChooser final : public FolderChooser {
public:
    void choose(LocalizedText title, std::function<void(std::optional<std::string>)> onEnd) override {
        titles.push_back(std::move(title));
        pending.push_back(std::move(onEnd));
    }
    /// Answers the oldest open request; false when there is none.
    bool answer(std::optional<std::string> folder) {
        if (pending.empty()) return false;
        auto onEnd = std::move(pending.front());
        pending.erase(pending.begin());
        onEnd(std::move(folder));
        return true;
    }
    std::vector<LocalizedText> titles;
    std::vector<std::function<void(std::optional<std::string>)>> pending;
};

}  // namespace harrowmet
