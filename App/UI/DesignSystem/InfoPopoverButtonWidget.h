#pragma once

#include <QPointer>
#include <QToolButton>

#include <string>

namespace harrowmet {

/// An information button: pressing it shows its text in a small pop-up under it, pressing again or
/// clicking elsewhere hides it.
class InfoPopoverButtonWidget : public QToolButton {
    Q_OBJECT
public:
    explicit InfoPopoverButtonWidget(std::string key, QWidget* parent = nullptr);
    bool isPresented() const;

private:
    void toggle();
    std::string key_;
    QPointer<QWidget> popover_;
};

}  // namespace harrowmet
