/*
 * Draws a row of the applications list in layers: the style paints the background and selection,
 * then the icon, the chips and two lines of text go on top. The prepared row is read straight from
 * QtApplicationsListModel instead of through data(), so the view has to use that model directly,
 * without a proxy in between. Chips are placed before the text, because the width they leave
 * decides where name, identifier and origin are cut. Painting and size hint share the constants
 * below and must be changed together.
 */
#include "Features/Applications/List/QtApplicationRowDelegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>

#include "Features/Applications/List/QtApplicationsListModel.h"
#include "UI/DesignSystem/QtChipPainter.h"
#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace {
constexpr int iconSize = 28;
constexpr int spacing = 10;
constexpr int inset = 6;
constexpr int chipGap = 4;
}  // namespace

QtApplicationRowDelegate::QtApplicationRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// The fallback is cached under the requested name as well, so a name the theme does not know is
// searched for once and keeps the generic icon until the process ends.
QIcon QtApplicationRowDelegate::applicationIcon(const std::string& name) {
    static QHash<QString, QIcon> cache;
    const QString key = QString::fromStdString(name);
    auto found = cache.find(key);
    if (found != cache.end()) return *found;
    QIcon icon;
    // A leading slash marks a file path, which is loaded directly; other names are looked up in
    // the icon theme.
    if (!name.empty() && name.front() == '/')
        icon = QIcon(key);
    else if (!name.empty())
        icon = QIcon::fromTheme(key);
    if (icon.isNull()) icon = QtSymbolIcons::icon("app");
    cache.insert(key, icon);
    return icon;
}

QSize QtApplicationRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFontMetrics metrics(option.font);
    // Two text lines or the icon, whichever is taller, plus the inset above and below. A font
    // height of 17 gives max(28, 35) + 12 = 47; a height of 13 gives max(28, 27) + 12 = 40.
    return {320, std::max(iconSize, metrics.height() * 2 + 1) + inset * 2};
}

void QtApplicationRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const QtApplicationsListModel*>(index.model());
    // With a different model, or an index past the current rows, nothing is drawn, not even the
    // background.
    if (!model || index.row() >= static_cast<int>(model->rows().size())) return;
    const ApplicationRowPresentation& row = model->rows()[static_cast<std::size_t>(index.row())];

    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // initStyleOption has filled in the name from data(); left there, the style would draw it a
    // second time beneath the text painted below.
    background.text.clear();
    background.icon = QIcon();
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    const QRect bounds = option.rect.adjusted(inset + 4, inset, -inset - 4, -inset);
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    applicationIcon(row.icon).paint(painter, QRect(bounds.x(), bounds.center().y() - iconSize / 2, iconSize, iconSize));

    // Chips from the trailing edge, as many as fit beside a readable name.
    QFont chipFont = option.font;
    chipFont.setPointSizeF(chipFont.pointSizeF() * 0.9);
    const QFontMetrics chipMetrics(chipFont);
    int right = bounds.right();
    const int textLeft = bounds.x() + iconSize + spacing;
    const int minimumText = 120;
    std::vector<std::pair<QRect, const RowChip*>> placed;
    // The last chip takes the trailing edge, and the first one that does not fit ends the loop, so
    // chips at the front of the list are dropped first. In a row 320 wide starting at 0, right is
    // 309 and textLeft 48, so a chip must start no further left than about 168. Of three chips 60
    // wide, two fit, right becomes 181 and the text gets 123.
    for (auto chip = row.chips.rbegin(); chip != row.chips.rend(); ++chip) {
        const QString text = localized(chip->text);
        const QSize size = statusChipSize(chipMetrics, text, chip->systemImage.has_value());
        if (right - size.width() < textLeft + minimumText) break;
        // QRect::right() is x + width - 1, hence the + 1 that makes the chip end exactly on right.
        placed.push_back({QRect(right - size.width() + 1, bounds.center().y() - size.height() / 2, size.width(), size.height()),
                          &*chip});
        right -= size.width() + chipGap;
    }
    painter->setFont(chipFont);
    for (const auto& [rect, chip] : placed)
        paintStatusChip(*painter, rect, option.palette, localized(chip->text), chip->status, false, chip->systemImage);

    // Name over identifier, elided in the room the chips left.
    const int textWidth = right - textLeft - spacing;
    QFont nameFont = option.font;
    nameFont.setWeight(QFont::Medium);
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics captionMetrics(chipFont);
    const int top = bounds.center().y() - (nameMetrics.height() + captionMetrics.height()) / 2;
    painter->setFont(nameFont);
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(QRect(textLeft, top, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(QString::fromStdString(row.name), Qt::ElideRight, textWidth));
    // Under the name the identifier, then where the program comes from in at most half the room.
    painter->setFont(chipFont);
    const QColor caption = option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
    const int captionTop = top + nameMetrics.height();
    const QString origin = row.origin ? QStringLiteral(" · ") + localized(*row.origin) : QString();
    // Reserves room before the identifier is elided. With a text width of 123 and an origin 80
    // wide, 61 is reserved and the identifier may use 62.
    const int originRoom = origin.isEmpty() ? 0 : std::min(captionMetrics.horizontalAdvance(origin), textWidth / 2);
    const QString identifier = captionMetrics.elidedText(QString::fromStdString(row.bundleIdentifier), Qt::ElideMiddle,
                                                         textWidth - originRoom);
    painter->setPen(caption);
    painter->drawText(QRect(textLeft, captionTop, textWidth - originRoom, captionMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, identifier);
    if (originRoom > 0) {
        // Measured from the identifier as drawn, so a short one passes its unused room on: at 30
        // wide it leaves the origin 93 instead of 61.
        const int originLeft = textLeft + captionMetrics.horizontalAdvance(identifier);
        const int originWidth = textLeft + textWidth - originLeft;
        // On a selected row the origin keeps the highlighted text colour, since orange is meant
        // for the normal background.
        painter->setPen(row.isOutsidePackage && !selected ? qColor(Palette::orange, option.palette) : caption);
        painter->drawText(QRect(originLeft, captionTop, originWidth, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          captionMetrics.elidedText(origin, Qt::ElideRight, originWidth));
    }
    painter->restore();
}

}  // namespace harrowmet
