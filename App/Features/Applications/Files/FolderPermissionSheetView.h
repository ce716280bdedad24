#pragma once

#include <QDialog>

#include <functional>
#include <map>

#include "Features/Applications/Files/FolderPermissionSheetModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QWidget;

namespace harrowmet {

class FormSectionWidget;

/// The sheet that sets what an application may do inside one folder: the base permission, the three
/// independent operations and, folded away, all six operations one by one. Save hands the edited
/// subject to `onSave` once and closes; Cancel, Escape or closing hands back nothing.
class FolderPermissionSheetView : public QDialog {
    Q_OBJECT
public:
    FolderPermissionSheetView(FolderSheetSubject subject, std::function<void(FolderSheetSubject)> onSave,
                              QWidget* parent = nullptr);

    const FolderPermissionSheetModel& model() const { return model_; }
    QComboBox* picker() const { return picker_; }
    QCheckBox* independentSwitch(FileOperation operation) const;
    QCheckBox* advancedSwitch(FileOperation operation) const;
    QToolButton* advancedToggle() const { return advancedToggle_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QString footerText() const;

private:
    void refresh();
    void save();

    FolderPermissionSheetModel model_;
    std::function<void(FolderSheetSubject)> onSave_;
    QComboBox* picker_;
    QLabel* footer_;
    std::map<FileOperation, QCheckBox*> independent_;
    std::map<FileOperation, QCheckBox*> advanced_;
    QToolButton* advancedToggle_;
    QWidget* advancedBox_;
    QPushButton* cancel_;
    QPushButton* save_;
    bool isRefreshing_ = false;
};

}  // namespace harrowmet
