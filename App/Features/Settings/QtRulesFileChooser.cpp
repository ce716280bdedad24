/*
 * Opens a save or an open dialog for JSON files and later passes the chosen path, or none, to a
 * callback. Both public methods go through openDialog(), which returns while the dialog is still
 * on screen.
 */
#include "Features/Settings/QtRulesFileChooser.h"

#include <QDir>
#include <QFileDialog>

namespace harrowmet {
namespace {

void openDialog(QWidget* parent, bool isSave, const QString& proposedName,
                std::function<void(std::optional<std::string>)> onEnd) {
    auto* dialog = new QFileDialog(parent);
    // Nothing here keeps the dialog, so it deletes itself on closing, and the connected lambdas
    // with the callback go with it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(isSave ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(isSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("JSON (*.json)"));
    dialog->setDefaultSuffix(QStringLiteral("json"));
    dialog->setDirectory(QDir::homePath());
    // Comes after setDirectory(), so that the bare name is placed in the home folder.
    if (isSave) dialog->selectFile(proposedName);
    // Shared by both handlers, so the callback runs at most once, whichever signal comes first.
    auto answered = std::make_shared<bool>(false);
    auto callback = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(onEnd));
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answered, callback](const QString& file) {
        if (*answered) return;
        *answered = true;
        (*callback)(file.isEmpty() ? std::nullopt : std::optional<std::string>(QFile::encodeName(file).toStdString()));
    });
    QObject::connect(dialog, &QDialog::rejected, dialog, [answered, callback] {
        if (*answered) return;
        *answered = true;
        (*callback)(std::nullopt);
    });
    dialog->open();
}

}  // namespace

void QtRulesFileChooser::chooseExportFile(std::string proposedName, std::function<void(std::optional<std::string>)> onEnd) {
    // The parent is held by a QPointer, which turns null when the widget is destroyed; the dialog
    // then opens without a parent.
    openDialog(parent_, true, QString::fromStdString(proposedName), std::move(onEnd));
}

void QtRulesFileChooser::chooseImportFile(std::function<void(std::optional<std::string>)> onEnd) {
    openDialog(parent_, false, QString(), std::move(onEnd));
}

}  // namespace harrowmet
