#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"

class QLabel;

namespace harrowmet {

/// A count over a caption. With an action it is a button (focusable, pressed by click, Space or
/// Return, selected state read out); without one it only shows.
class StatTileWidget : public QWidget {
    Q_OBJECT
public:
    explicit StatTileWidget(QWidget* parent = nullptr);

    void setTile(std::int64_t count, const LocalizedText& caption, std::optional<SemanticStatus> status,
                 bool isSelected = false);
    void setAction(std::function<void()> action);
    bool isButton() const { return static_cast<bool>(action_); }
    bool isSelected() const { return isSelected_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* count_;
    QLabel* caption_;
    bool isSelected_ = false;
    std::function<void()> action_;
};

}  // namespace harrowmet
