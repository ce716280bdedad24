/*
 * Opens a file dialog without blocking and reports the chosen path, or nothing on cancel, through
 * one callback.
 */
#include "Features/Applications/QtFileChooser.h"

#include <QFileDialog>

namespace harrowmet {

void QtFileChooser::choose(std::string startFolder, std::function<void(std::optional<std::string>)> onEnd) {
    auto* dialog = new QFileDialog(parent_, QString(), QString::fromStdString(startFolder));
    dialog->setFileMode(QFileDialog::ExistingFile);
    // Nothing keeps a pointer to the dialog, so it has to delete itself once closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Shared by both handlers, so a rejection after a selection does not call onEnd again.
    auto done = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [onEnd, done](const QString& file) {
        *done = true;
        // encodeName gives the file name in the file system's encoding, the form needed to open
        // it.
        if (onEnd) onEnd(file.isEmpty() ? std::nullopt : std::optional<std::string>(QFile::encodeName(file).toStdString()));
    });
    QObject::connect(dialog, &QDialog::rejected, dialog, [onEnd, done] {
        if (*done) return;
        *done = true;
        if (onEnd) onEnd(std::nullopt);
    });
    dialog->open();
}

}  // namespace harrowmet
