#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace harrowmet {

/// Shows an editor as a window of its own beside the main window: titled with what it edits and for
/// whom, a child of the main window (so it stays above it and goes with it), ended when closed, and
/// sized and placed over the main window on the screen that holds it, never partly off that screen.
void showEditorWindow(QWidget* editor, QWidget* mainWindow);

/// Where the content of a window of `wanted` size goes: centred over `anchor`, shrunk to what
/// `available` holds and moved so that it and the window manager's `frame` around it lie fully inside.
QRect editorWindowGeometry(QSize wanted, const QRect& anchor, const QRect& available, const QMargins& frame);

/// The size an editor window asks for before the screen bounds it.
inline constexpr QSize editorWindowSize{760, 640};

}  // namespace harrowmet
