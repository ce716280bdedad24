#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Time/Date.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/PolicyEditors/EditorAssistant.h"
#include "UI/PolicyEditors/FolderChooser.h"

class QWidget;

namespace harrowmet {

/// What the policy editors need of the running application. The composition root fills it once from
/// its services; tests and the gallery fill it from fixtures. Everything is read when used, so the
/// counts and names follow the registry.
struct PolicyEditorContext {
    PolicyStore* store = nullptr;
    /// The main executor, on which every editor operation runs.
    Executor* main = nullptr;
    /// The current time (the time left on timed rules).
    std::function<Date()> now;
    /// The number of registered applications now.
    std::function<std::size_t()> registeredAppCount = [] { return std::size_t{0}; };
    /// The registered application's display name, when it has a record with one.
    std::function<std::optional<std::string>(const AppIdentity&)> displayName = [](const AppIdentity&) {
        return std::optional<std::string>();
    };
    /// The icon name of the application's record; empty for none (the generic icon is shown).
    std::function<std::string(const AppIdentity&)> iconName = [](const AppIdentity&) { return std::string(); };
    /// The user's home folder, shown as "~" at the start of paths.
    std::string homeDirectory;
    /// Whether file and program protection is known not to be enforcing now.
    std::function<bool()> isEnforcementPending = [] { return false; };
    /// The folder chooser (the desktop's dialog in the application, a fake in tests).
    std::shared_ptr<FolderChooser> folderChooser;
    /// Confirmations; absent: the editors use the desktop's message boxes.
    std::shared_ptr<AlertPresenter> alerts;
    /// The assistant's rule composer; absent: the rule sheet shows no compose section.
    std::shared_ptr<EditorAssistant> assistant;
    /// Makes the toolbar button of the assistant for a topic; absent (or giving null): none is shown.
    std::function<QWidget*(const AssistantTopic& topic, QWidget* parent)> assistantButton;
};

/// The name that stands for an application in headers and window subtitles: the record's display
/// name, else the bundle identifier.
std::string scopeName(const PolicyEditorContext& context, const AppIdentity& app);

/// Runs `operation` on the main executor while `owner` stays alive; the caller does not wait. The
/// store queues the edits when the operation submits them, so closing a screen loses none.
template <class Owner>
Task<void> keepingAlive(std::shared_ptr<Owner> owner, Task<void> operation) {
    (void)owner;  // held by the coroutine's frame until the operation ends
    co_await std::move(operation);
}

}  // namespace harrowmet
