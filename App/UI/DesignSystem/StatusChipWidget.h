#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

/// A small capsule: an optional symbol, a dot in the status colour and the text, on a faint ground of
/// the status colour. Read out as one element.
class StatusChipWidget : public QWidget {
    Q_OBJECT
public:
    explicit StatusChipWidget(QWidget* parent = nullptr);

    /// Updates in place; a change only repaints.
    void setChip(const LocalizedText& text, SemanticStatus status, bool isProminent = false,
                 std::optional<std::string> systemImage = std::nullopt);
    QString text() const { return text_; }
    SemanticStatus status() const { return status_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    LocalizedText source_;
    QString text_;
    SemanticStatus status_ = SemanticStatus::neutral;
    bool isProminent_ = false;
    std::optional<std::string> systemImage_;
};

}  // namespace harrowmet
