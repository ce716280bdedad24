#pragma once

#include <QListView>
#include <QPixmap>

#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "UI/PolicyEditors/EditorFormWidget.h"

class QMenu;

namespace harrowmet {

class RuleListModel;

/// The rules of one list, as many as there are, drawn only where they are visible. Each row looks as a
/// `RuleRowWidget` with the same content does (it is drawn by one), so a list of a thousand rules costs
/// a model of a thousand entries instead of thousands of widgets. The list is as tall as its rows and
/// leaves scrolling to the form around it.
///
/// A click on a row that has a hint opens it; a click on its remove button removes it; Return or Space
/// opens the current row; the context menu is the owner's.
class RuleListWidget : public QListView {
    Q_OBJECT
public:
    using Content = RuleRowWidget::Content;

    explicit RuleListWidget(QWidget* parent = nullptr);
    ~RuleListWidget() override;

    /// Replaces every row; the current row is kept by position where it still exists.
    void setRows(std::vector<Content> rows);
    int rowCount() const;
    const Content& content(int row) const;
    QString titleText(int row) const;
    QStringList detailTexts(int row) const;
    bool hasRemoveButton(int row) const;
    /// Where a row and its remove button are, in the viewport's coordinates (empty when absent).
    QRect rowRect(int row) const;
    QRect removeButtonRect(int row) const;

    std::function<void(int row)> onOpen;
    std::function<void(int row)> onRemove;
    /// Fills the context menu of a row; absent: rows have none.
    std::function<void(int row, QMenu&)> fillMenu;

    /// The picture of one row at `width` (what the delegate draws).
    QPixmap rowPicture(int row, int width) const;
    int rowHeight(int row) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    /// Rows of one shape have one height.
    using Shape = std::tuple<bool, bool, bool>;
    static Shape shapeOf(const Content& content);
    bool opens(int row) const;
    void updateHeight();
    void forgetPictures();
    void showMenu(int row, const QPoint& globalPosition);

    RuleListModel* model_;
    mutable std::map<Shape, int> heights_;
    mutable std::vector<QPixmap> pictures_;
    int pressedRow_ = -1;
};

}  // namespace harrowmet
