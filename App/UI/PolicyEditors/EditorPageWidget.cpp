/*
 * Hosts an editor's form and merges refresh requests: however many arrive in one turn, a single
 * flag lets one zero-delay timer through.
 */
#include "UI/PolicyEditors/EditorPageWidget.h"

#include <QTimer>
#include <QVBoxLayout>

#include "UI/DesignSystem/QtAlertPresenter.h"

namespace harrowmet {

EditorPageWidget::EditorPageWidget(const PolicyEditorContext& context, QWidget* parent)
    : QWidget(parent), context_(context), form_(new EditorFormWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form_);
}

void EditorPageWidget::scheduleRefresh() {
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // refreshNow() may have run meanwhile and cleared the flag; the timer then does nothing.
        // Using the page as context drops the timer if the page is destroyed.
        if (isRefreshScheduled_) refreshNow();
    });
}

void EditorPageWidget::refreshNow() {
    // Cleared before refresh(), so a request made during it schedules another run.
    isRefreshScheduled_ = false;
    ++refreshes_;
    refresh();
}

AlertPresenter& EditorPageWidget::alerts() {
    if (context_.alerts) return *context_.alerts;
    if (!ownAlerts_) ownAlerts_ = std::make_unique<QtAlertPresenter>(this);
    return *ownAlerts_;
}

void EditorPageWidget::addAssistantButton(const AssistantTopic& topic) {
    if (!context_.assistantButton) return;
    if (QWidget* button = context_.assistantButton(topic, this)) form_->setToolbarWidget(button);
}

}  // namespace harrowmet
