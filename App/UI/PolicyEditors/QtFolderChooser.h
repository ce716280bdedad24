#pragma once

#include <QPointer>
#include <QWidget>

#include "UI/PolicyEditors/FolderChooser.h"

namespace harrowmet {

/// The desktop's folder dialog (the portal's where one runs), opened with open() so the event loop
/// keeps running; the answer arrives through the dialog's signals. A dialog whose window went away
/// answers nothing.
class QtFolderChooser final : public FolderChooser {
public:
    explicit QtFolderChooser(QWidget* parent) : parent_(parent) {}
    /// The window its dialogs open over from now on.
    void setParent(QWidget* parent) { parent_ = parent; }
    void choose(LocalizedText title, std::function<void(std::optional<std::string>)> onEnd) override;

private:
    QPointer<QWidget> parent_;
};

}  // namespace harrowmet
