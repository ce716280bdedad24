#pragma once

#include <QHash>
#include <QIcon>
#include <QStyledItemDelegate>

namespace harrowmet {

/// Paints one entry of the applications list: icon, name, identifier and the status chips, drawn by
/// the same painter as the chip widget.
class QtApplicationRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit QtApplicationRowDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    /// The icon of an icon name from the desktop theme, the generic application icon otherwise.
    static QIcon applicationIcon(const std::string& name);
};

}  // namespace harrowmet
