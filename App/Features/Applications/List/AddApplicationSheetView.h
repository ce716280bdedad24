#pragma once

#include <QDialog>

#include <memory>
#include <set>
#include <string>

#include "Features/Applications/List/AddApplicationModel.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace harrowmet {

/// The add-application sheet: installed applications not yet managed, a search field, Browse and
/// Cancel. Opened with open(); a pick goes to `onPick` and the sheet closes.
class AddApplicationSheetView : public QDialog {
    Q_OBJECT
public:
    AddApplicationSheetView(std::shared_ptr<const AppBundleInspector> inspector, std::set<std::string> registeredPaths,
                            std::set<std::string> registeredBundleIDs, Executor& mainExecutor, Executor& background,
                            FileChooser& chooser, std::string browseFolder, QWidget* parent = nullptr);

    AddApplicationModel& model() { return model_; }
    QListWidget* list() const { return list_; }
    QLineEdit* search() const { return search_; }
    QPushButton* browseButton() const { return browse_; }
    std::function<void(const std::string&)> onPick;

private:
    void refresh();

    AddApplicationModel model_;
    QLineEdit* search_;
    QListWidget* list_;
    QPushButton* browse_;
};

}  // namespace harrowmet
