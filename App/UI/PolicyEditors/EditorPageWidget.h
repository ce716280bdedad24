#pragma once

#include <QWidget>

#include <memory>

#include "Platform/Concurrency/Subscription.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/PolicyEditors/EditorContext.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {

/// What every editor page shares: its form, a refresh coalesced to one per turn of the event loop,
/// the operations it starts (not awaited; the model stays alive until they end) and its confirmations.
class EditorPageWidget : public QWidget {
    Q_OBJECT
public:
    EditorPageWidget(const PolicyEditorContext& context, QWidget* parent = nullptr);

    EditorFormWidget* form() const { return form_; }
    /// How many refreshes ran.
    int refreshCount() const { return refreshes_; }
    /// Runs the pending refresh now (tests).
    void refreshNow();

protected:
    virtual void refresh() = 0;
    /// Schedules one refresh for the next turn of the event loop.
    void scheduleRefresh();
    /// Starts an operation of `owner`'s and refreshes soon after, so a control shows the stored value
    /// again until the store has applied the change.
    template <class Owner>
    void start(const std::shared_ptr<Owner>& owner, Task<void> operation) {
        spawn(*context_.main, keepingAlive(owner, std::move(operation)));
        scheduleRefresh();
    }
    AlertPresenter& alerts();
    /// The assistant's button for the topic in the title line, when there is an assistant.
    void addAssistantButton(const AssistantTopic& topic);

    const PolicyEditorContext context_;
    Subscription modelChanged_;

private:
    EditorFormWidget* form_;
    std::unique_ptr<AlertPresenter> ownAlerts_;
    bool isRefreshScheduled_ = false;
    int refreshes_ = 0;
};

}  // namespace harrowmet
