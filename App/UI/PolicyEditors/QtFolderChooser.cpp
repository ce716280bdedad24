/*
 * Asks the user for a folder through a Qt dialog and hands the outcome to `onEnd`: the resolved
 * path, or nothing when the dialog is rejected.
 */
#include "UI/PolicyEditors/QtFolderChooser.h"

#include <QFileDialog>
#include <QFileInfo>

#include <memory>

#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

void QtFolderChooser::choose(LocalizedText title, std::function<void(std::optional<std::string>)> onEnd) {
    auto* dialog = new QFileDialog(parent_.data(), localized(title));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // Both handlers share this one holder, so whichever signal comes first takes the callback.
    auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(onEnd));
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& chosen) {
        if (!*answer) return;
        // Moved out and cleared before the call: a later signal finds the holder empty, and
        // `onEnd` runs at most once.
        auto onEnd = std::move(*answer);
        *answer = nullptr;
        // The folder a symbolic link points to; an unreadable choice counts as none.
        const QString resolved = QFileInfo(chosen).canonicalFilePath();
        if (resolved.isEmpty()) onEnd(std::nullopt);
        else onEnd(resolved.toStdString());
    });
    QObject::connect(dialog, &QFileDialog::rejected, dialog, [answer] {
        if (!*answer) return;
        auto onEnd = std::move(*answer);
        *answer = nullptr;
        onEnd(std::nullopt);
    });
    dialog->open();
}

}  // namespace harrowmet
