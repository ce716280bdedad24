#pragma once

#include <QDialog>

#include <functional>

#include "Features/Settings/ImportConfirmModel.h"

class QLabel;
class QPushButton;

namespace harrowmet {

/// The confirmation between reading a rules document and replacing the whole configuration with it:
/// what the replacement would change, the assistant's review when there is one, Cancel (also
/// Escape) and Replace. Opened with open(); nothing is replaced unless Replace is pressed.
class ImportConfirmSheetView : public QDialog {
    Q_OBJECT
public:
    /// `onReview` none: no review button.
    ImportConfirmSheetView(const ImportConfirmModel& model, std::function<void()> onApply,
                           std::function<void()> onReview, QWidget* parent = nullptr);

    QStringList summaryTexts() const;
    QPushButton* replaceButton() const { return replace_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* reviewButton() const { return review_; }

private:
    std::vector<QLabel*> lines_;
    QPushButton* review_ = nullptr;
    QPushButton* cancel_;
    QPushButton* replace_;
};

}  // namespace harrowmet
