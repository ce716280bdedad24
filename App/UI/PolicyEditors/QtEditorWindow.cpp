/*
 * Opens an editor as its own window, centred over the main window and kept within the screen's
 * usable area. showEditorWindow() gathers screen, anchor and frame margins; editorWindowGeometry()
 * is pure arithmetic on them and returns the area inside the frame.
 */
#include "UI/PolicyEditors/QtEditorWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include "UI/Localization/QtLocalizer.h"
#include "UI/Localization/ShellKeys.h"
#include "UI/PolicyEditors/EditorPageWidget.h"

namespace harrowmet {
namespace {

/// A title bar's usual height, for placing a window before the window manager has framed it.
constexpr int titleBarAllowance = 40;

QString windowTitleOf(QWidget* editor) {
    const auto* page = qobject_cast<EditorPageWidget*>(editor);
    if (!page) return localized(ShellKeys::appName);
    // Read once when the window is shown, so the page must have set its form's title by then.
    const QString title = page->form()->titleText();
    const QString subject = page->form()->subtitleText();
    if (title.isEmpty()) return localized(ShellKeys::appName);
    return subject.isEmpty() ? title : title + QStringLiteral(" — ") + subject;
}

}  // namespace

QRect editorWindowGeometry(QSize wanted, const QRect& anchor, const QRect& available, const QMargins& frame) {
    const QRect room = available.marginsRemoved(frame);
    const int width = std::max(1, std::min(wanted.width(), room.width()));
    const int height = std::max(1, std::min(wanted.height(), room.height()));
    QRect placed(0, 0, width, height);
    placed.moveCenter(anchor.center());
    // right() is left + width - 1, hence the + 1. With room 0..1919 wide and a width of 800, the
    // largest left is 1120, so a window centred at left 1250 moves to 1120. The inner max keeps
    // clamp's upper bound from falling below its lower one when the room is tiny.
    const int left = std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() + 1 - width));
    const int top = std::clamp(placed.top(), room.top(), std::max(room.top(), room.bottom() + 1 - height));
    placed.moveTopLeft(QPoint(left, top));
    return placed;
}

void showEditorWindow(QWidget* editor, QWidget* mainWindow) {
    editor->setParent(mainWindow, Qt::Window);
    // Closing destroys the editor, so callers must not keep the pointer beyond that.
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setWindowTitle(windowTitleOf(editor));
    QScreen* screen = mainWindow ? mainWindow->screen() : QGuiApplication::primaryScreen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), editorWindowSize);
    // The main window's frame tells how the window manager frames ours; before it is framed, a
    // usual title bar is assumed.
    QMargins frame(0, titleBarAllowance, 0, 0);
    // Without a visible main window the editor is centred on the screen.
    QRect anchor = available;
    if (mainWindow && mainWindow->isVisible()) {
        const QRect outer = mainWindow->frameGeometry();
        const QRect inner = mainWindow->geometry();
        // An outer top of 100 and an inner top of 130 give a top margin of 30. Equal rectangles
        // mean no frame is known yet, so the allowance stays, except on the offscreen platform,
        // which draws none.
        if (outer != inner)
            frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                             outer.bottom() - inner.bottom());
        else if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            frame = QMargins();
        anchor = outer;
    }
    const QRect placed = editorWindowGeometry(editorWindowSize, anchor, available, frame);
    // resize() takes the size without the frame, which is what placed holds.
    editor->resize(placed.size());
    // move() places the frame's corner.
    editor->move(placed.left() - frame.left(), placed.top() - frame.top());
    editor->show();
}

}  // namespace harrowmet
