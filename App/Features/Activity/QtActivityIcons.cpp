/*
 * Turns a symbol name into a QIcon by trying the design system first and then a fixed table that
 * pairs a theme icon with a standard pixmap.
 */
#include "Features/Activity/QtActivityIcons.h"

#include <QApplication>
#include <QStyle>

#include "UI/DesignSystem/QtSymbolIcons.h"

namespace harrowmet {
namespace {

struct Mapping {
    std::string_view symbol;
    const char* theme;
    QStyle::StandardPixmap standard;
};

constexpr Mapping mappings[] = {
    {"network", "network-workgroup", QStyle::SP_DriveNetIcon},
    {"folder", "folder", QStyle::SP_DirIcon},
    {"arrow.triangle.branch", "system-run", QStyle::SP_MediaPlay},
    {"checkmark.circle", "emblem-ok", QStyle::SP_DialogApplyButton},
    {"nosign", "action-unavailable", QStyle::SP_BrowserStop},
    {"trash", "edit-delete", QStyle::SP_TrashIcon},
    {"questionmark.circle", "help-contents", QStyle::SP_MessageBoxQuestion},
    {"arrow.turn.down.right", "go-next", QStyle::SP_ArrowRight},
    {"text.alignleft", "format-justify-left", QStyle::SP_FileDialogDetailedView},
};

}  // namespace

QIcon QtActivityIcons::icon(std::string_view symbolName) {
    // A non-empty fallback path is the test for a drawing in the design system, so such a name
    // never reaches the table, even if it is listed there.
    if (!QtSymbolIcons::fallbackPath(symbolName).isEmpty()) return QtSymbolIcons::icon(symbolName);
    // The standard pixmap comes from the application's style, so a QApplication must exist by now.
    for (const Mapping& m : mappings)
        if (m.symbol == symbolName)
            return QIcon::fromTheme(QString::fromLatin1(m.theme), QApplication::style()->standardIcon(m.standard));
    // An unlisted name gives a null icon, not an error.
    return {};
}

}  // namespace harrowmet
