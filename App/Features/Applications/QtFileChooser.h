#pragma once

#include <QPointer>
#include <QWidget>

#include "Features/Applications/ApplicationsServices.h"

namespace harrowmet {

/// Picks a file with the toolkit's file dialog, opened with open() so nothing waits for it.
class QtFileChooser final : public FileChooser {
public:
    explicit QtFileChooser(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }
    void choose(std::string startFolder, std::function<void(std::optional<std::string>)> onEnd) override;

private:
    QPointer<QWidget> parent_;
};

}  // namespace harrowmet
