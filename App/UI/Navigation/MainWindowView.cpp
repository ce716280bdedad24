/*
 * Switches one window between three kinds of page held in a stacked widget: loading, failure and
 * root. The loading page is built once in the constructor, the failure page anew for each failure,
 * and the root view comes from the caller. Closing is turned into hiding, after which onClosed is
 * called.
 */
#include "UI/Navigation/MainWindowView.h"

#include <execinfo.h>

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cstdlib>

#include "HarrowmetSupport/Logging/Log.h"
#include "UI/DesignSystem/EmptyStateView.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Localization/ShellKeys.h"
#include "UI/Navigation/RootView.h"

namespace harrowmet {
namespace {

/// The first frames of the current call stack joined with " | ".
std::string callStack(int frames) {
    // Sixteen addresses are the upper limit, whatever the caller asks for.
    void* addresses[16];
    const int count = ::backtrace(addresses, std::min(frames, 16));
    // The result is one allocated block, so a single free releases the array and its strings. It
    // is null when memory runs out; each frame then reads "?".
    char** names = ::backtrace_symbols(addresses, count);
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i) text += " | ";
        text += names ? names[i] : "?";
    }
    std::free(names);
    return text;
}

}  // namespace

MainWindowView::MainWindowView(QWidget* parent) : QMainWindow(parent), stack_(new QStackedWidget(this)) {
    setWindowTitle(localized(ShellKeys::appName));
    setWindowIcon(QtSymbolIcons::applicationIcon());
    resize(defaultWidth, defaultHeight);
    setCentralWidget(stack_);

    loading_ = new QWidget(stack_);
    auto* layout = new QVBoxLayout(loading_);
    layout->addStretch(1);
    auto* progress = new QProgressBar(loading_);
    // An empty range makes the bar show a busy animation instead of a percentage.
    progress->setRange(0, 0);
    progress->setMaximumWidth(240);
    auto* label = new QLabel(localized(ShellKeys::launchLoading), loading_);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(progress, 0, Qt::AlignHCenter);
    layout->addWidget(label);
    layout->addStretch(1);
    // The first widget added to a stack becomes its current one, so a new window starts on this
    // page.
    stack_->addWidget(loading_);
}

void MainWindowView::showLoading() { stack_->setCurrentWidget(loading_); }

void MainWindowView::showFailure(const UserFacingError& error, std::function<void()> onRetry) {
    if (failure_) {
        stack_->removeWidget(failure_);
        // Deleted later, not at once: a retry that fails immediately leads back here from the
        // click of a button on this very page.
        failure_->deleteLater();
    }
    failure_ = new QWidget(stack_);
    auto* layout = new QVBoxLayout(failure_);
    layout->addWidget(new EmptyStateView(LocalizedText(std::string(ShellKeys::launchFailedTitle)),
                                         LocalizedText(error.messageKey), "exclamationmark.triangle", failure_),
                      1);
    auto* retry = new QPushButton(localized(ShellKeys::actionRetry), failure_);
    retry->setObjectName(QStringLiteral("retry"));
    // The callback lives in the connection and goes away with the button; an empty one makes the
    // click do nothing.
    connect(retry, &QPushButton::clicked, this, [onRetry = std::move(onRetry)] {
        if (onRetry) onRetry();
    });
    layout->addWidget(retry, 0, Qt::AlignHCenter);
    layout->addSpacing(60);
    stack_->addWidget(failure_);
    stack_->setCurrentWidget(failure_);
}

void MainWindowView::showRoot(RootView* root) {
    if (root_ == root) return;
    root_ = root;
    // Adding the view makes the stack its parent, which is how ownership passes to the window.
    stack_->addWidget(root);
    stack_->setCurrentWidget(root);
}

void MainWindowView::closeEvent(QCloseEvent* event) {
    Log::app().notice("Main window closing: " + windowTitle().toStdString());
    // Who closed the window, for the rare case that it closes unasked.
    Log::app().debug([] { return "Main window closing from: " + callStack(12); });
    // Refusing the event keeps Qt from carrying out the close itself; the window is hidden
    // instead, before onClosed runs.
    event->ignore();
    hide();
    if (onClosed) onClosed();
}

}  // namespace harrowmet
