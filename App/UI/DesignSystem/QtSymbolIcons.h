#pragma once

#include <QIcon>

#include <string_view>

namespace harrowmet {

/// The icons of the screens' symbol names: the desktop theme's icon of the matching
/// freedesktop name when the theme has one, else our own drawing.
class QtSymbolIcons {
public:
    static QIcon icon(std::string_view symbolName);
    /// The freedesktop icon name a symbol maps to; empty for an unknown symbol.
    static QString themeName(std::string_view symbolName);
    /// Our own drawing of a symbol (a resource path); empty for an unknown symbol.
    static QString fallbackPath(std::string_view symbolName);
    /// The application's own icon.
    static QIcon applicationIcon();
};

}  // namespace harrowmet
