/*
 * Translates symbol names into icons through one constant table. A lookup yields a theme icon name
 * and the name of a built-in drawing; icon() renders that drawing in normal and selected variants
 * and hands it to Qt as the fallback for the theme icon. Symbols outside the table give an empty
 * string or an empty icon rather than an error.
 */
#include "UI/DesignSystem/QtSymbolIcons.h"

#include <QFile>
#include <QPainter>

namespace harrowmet {
namespace {

// One row of the table: the name callers use, the theme's icon name, and the bare file name that
// fallbackPath expands. For example, "info.circle" gives "help-about" and
// ":/icons/info-circle.svg".
struct Mapping {
    std::string_view symbol;
    const char* theme;
    const char* fallback;
};

// Rows may share a theme name or a drawing, but the symbol should be unique because find stops at
// the first match. An empty theme name, as for "arrow.triangle.branch", leaves the symbol known
// but makes themeName return an empty string.
constexpr Mapping mappings[] = {
    {"gauge.with.dots.needle.33percent", "speedometer", "gauge"},
    {"square.grid.2x2", "view-app-grid", "grid"},
    {"waveform.path.ecg", "utilities-system-monitor", "waveform"},
    {"slider.horizontal.3", "configure", "sliders"},
    {"sparkles", "tools-wizard", "sparkles"},
    {"gearshape", "preferences-system", "gear"},
    {"star.square.on.square", "starred", "star-square"},
    {"info.circle", "help-about", "info-circle"},
    {"exclamationmark.triangle", "dialog-warning", "warning"},
    {"globe", "applications-internet", "globe"},
    {"app", "application-x-executable", "application"},
    // The policy editors'.
    {"checkmark", "object-select", "checkmark"},
    {"minus.circle", "list-remove", "minus-circle"},
    {"plus", "list-add", "plus"},
    {"lock.fill", "object-locked", "lock"},
    {"trash", "edit-delete", "trash"},
    {"network", "network-workgroup", "network"},
    {"folder", "folder", "folder"},
    {"arrow.triangle.branch", "", "branch"},
    {"checkmark.circle", "emblem-ok", "check-circle"},
    {"exclamationmark.circle", "dialog-warning", "exclamation-circle"},
    {"arrow.uturn.backward", "edit-undo", "undo"},
    // The overview's and the information pages'.
    {"network.badge.shield.half.filled", "network-workgroup", "network"},
    {"folder.badge.gearshape", "folder", "folder"},
    {"doc.badge.gearshape", "document-properties", "sliders"},
    {"checkmark.shield", "security-high", "check-circle"},
    {"arrow.triangle.swap", "network-transmit-receive", "network"},
    {"questionmark.app", "dialog-question", "application"},
    {"lock", "object-locked", "lock"},
};

// The pointer refers into the constant table, so it stays valid for the whole run and must not be
// freed; null means an unknown symbol.
const Mapping* find(std::string_view symbol) {
    for (const Mapping& m : mappings)
        if (m.symbol == symbol) return &m;
    return nullptr;
}

}  // namespace

QString QtSymbolIcons::themeName(std::string_view symbolName) {
    const Mapping* m = find(symbolName);
    return m ? QString::fromLatin1(m->theme) : QString();
}

QString QtSymbolIcons::fallbackPath(std::string_view symbolName) {
    const Mapping* m = find(symbolName);
    return m ? QStringLiteral(":/icons/%1.svg").arg(QLatin1String(m->fallback)) : QString();
}

QIcon QtSymbolIcons::icon(std::string_view symbolName) {
    const Mapping* m = find(symbolName);
    if (!m) return {};
    // Our drawings are grey; on a selected (highlighted) row they are drawn white to stay readable.
    const QIcon drawing(fallbackPath(symbolName));
    QIcon fallback;
    for (int size : {16, 18, 24, 32, 48}) {
        const QPixmap normal = drawing.pixmap(size, size);
        // The copy shares its pixels with normal until painting starts, when Qt detaches it, so
        // the normal variant keeps its colours.
        QPixmap white = normal;
        QPainter painter(&white);
        // SourceIn keeps the alpha already in the pixmap and replaces the colour, so the white
        // fill takes the shape of the drawing instead of covering the square.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(white.rect(), Qt::white);
        // Painting has to end before the pixmap is copied into the icon.
        painter.end();
        fallback.addPixmap(normal, QIcon::Normal);
        fallback.addPixmap(white, QIcon::Selected);
    }
    // The sidebar reads best with one family of drawings; the theme's icon is used only when the
    // desktop has one, and ours otherwise.
    return QIcon::fromTheme(QString::fromLatin1(m->theme), fallback);
}

QIcon QtSymbolIcons::applicationIcon() {
    return QIcon::fromTheme(QStringLiteral("harrowmet"), QIcon(QStringLiteral(":/icons/harrowmet.svg")));
}

}  // namespace harrowmet
