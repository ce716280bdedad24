#pragma once

#include <QLabel>

namespace harrowmet {

/// One line of plain text shortened in the middle to the width it gets, the whole text as tooltip.
/// For texts a program controls (names, paths, hosts): never read as rich text.
class MiddleElidedLabelWidget : public QLabel {
    Q_OBJECT
public:
    explicit MiddleElidedLabelWidget(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return full_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
};

}  // namespace harrowmet
