#pragma once

#include <QWidget>

#include <string>

#include "UI/Localization/LocalizedText.h"

class QLabel;

namespace harrowmet {

/// A centred placeholder: a symbol, a title and a message, with no actions.
class EmptyStateView : public QWidget {
    Q_OBJECT
public:
    EmptyStateView(const LocalizedText& title, const LocalizedText& message, const std::string& systemImage,
                   QWidget* parent = nullptr);

    QString title() const;
    QString message() const;

private:
    QLabel* title_;
    QLabel* message_;
};

/// The notice that file and program rules are not enforced yet: an orange warning line.
class EnforcementPendingNotice : public QWidget {
    Q_OBJECT
public:
    explicit EnforcementPendingNotice(QWidget* parent = nullptr);
};

}  // namespace harrowmet
