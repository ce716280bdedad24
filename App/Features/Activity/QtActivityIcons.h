#pragma once

#include <QIcon>

#include <string_view>

namespace harrowmet {

/// The symbols of the activity screens: the design system's drawing where it has one, else the
/// desktop theme's icon, else the style's standard pixmap.
class QtActivityIcons {
public:
    static QIcon icon(std::string_view symbolName);
};

}  // namespace harrowmet
