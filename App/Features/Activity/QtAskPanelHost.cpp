/*
 * Shows, places and hides the window that holds the ask prompt, and on native Wayland also
 * announces it through a desktop notification. The platform is checked once, at construction, and
 * that answer picks both the window flags and whether showing the panel also alerts. Hiding
 * records the position that the next showing restores. Notifications are sent as tasks in a scope
 * that the destructor cancels.
 */
#include "Features/Activity/QtAskPanelHost.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include "Platform/Notifications/NotificationServerClient.h"
#include "Platform/Notifications/NotificationText.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace {

// The client is taken by value, so the coroutine's own frame keeps it alive until the call ends.
Task<void> post(std::shared_ptr<NotificationServerClient> client, NotificationServerClient::Notification notification) {
    (void)co_await client->notify(std::move(notification));
}

}  // namespace

bool QtAskPanelHost::isNativeWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

QtAskPanelHost::QtAskPanelHost(AskPromptModel& model, Executor& mainExecutor)
    : model_(model), mainExecutor_(mainExecutor), view_(std::make_unique<AskPromptView>(model)), nativeWayland_(isNativeWayland()) {
    view_->setAttribute(Qt::WA_ShowWithoutActivating);
    // Closing this window must not count as closing the application's last one.
    view_->setAttribute(Qt::WA_QuitOnClose, false);
    if (nativeWayland_)
        view_->setWindowFlags(Qt::Window);
    else
        view_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    view_->setWindowTitle(localized("app.name"));
    view_->resize(440, 380);
}

QtAskPanelHost::~QtAskPanelHost() {
    // Pending sends are cancelled before the callbacks are cleared, so neither outlives the host's
    // use of them.
    tasks_.cancelAll();
    if (notifications_) notifications_->setEvents({});
}

void QtAskPanelHost::show() {
    // Read before anything is shown: a repeated call on a visible panel only raises it, without
    // moving it or notifying again.
    const bool appears = !view_->isVisible();
    if (!isPlaced_) {
        // Centred once; from then on the panel stays where it was left.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // On a 1920 by 1080 area at the origin the centre is (959, 539), so a 440 by 380 panel
            // goes to (739, 349).
            view_->move(area.center() - QPoint(view_->width() / 2, view_->height() / 2));
        }
        isPlaced_ = true;
    } else if (appears && position_) {
        view_->move(*position_);
    }
    if (appears) view_->show();
    view_->raise();
    if (nativeWayland_ && appears) {
        QApplication::alert(view_.get());
        notify();
    }
}

void QtAskPanelHost::hide() {
    if (!view_->isVisible()) return;
    // Saved while the window is still visible; a call on a hidden panel returns earlier and keeps
    // the old value.
    position_ = view_->pos();
    view_->hide();
}

bool QtAskPanelHost::isShown() const { return view_->isVisible(); }

void QtAskPanelHost::notify() {
    const std::optional<AskPromptContent>& content = model_.content();
    if (!content) return;
    if (!notifications_) {
        notifications_ = std::make_shared<NotificationServerClient>();
        // The callback holds a guarded pointer, which turns null when the view is destroyed, and
        // checks it only when the posted work runs on the main executor.
        QPointer<AskPromptView> view = view_.get();
        Executor* main = &mainExecutor_;
        notifications_->setEvents({[view, main](std::uint32_t, const std::string& action) {
                                       if (action != "show" && action != "default") return;
                                       main->post([view] {
                                           if (!view) return;
                                           view->show();
                                           view->raise();
                                       });
                                   },
                                   {}});
    }
    NotificationServerClient::Notification notification;
    notification.applicationName = "Harrowmet";
    // The name is the asking program's: plain, and escaped for servers that read markup in the body.
    notification.summary = notificationText::plain(localized(content->titleKey).toStdString());
    notification.body = notificationText::markupEscaped(content->appName);
    // The list alternates action ids and labels; both ids carry the same label and lead to the
    // same handler.
    notification.actions = {"default", localized("ask.notification.show").toStdString(), "show",
                            localized("ask.notification.show").toStdString()};
    tasks_.spawn(mainExecutor_, post(notifications_, std::move(notification)));
}

}  // namespace harrowmet
