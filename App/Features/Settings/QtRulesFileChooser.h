#pragma once

#include <QPointer>
#include <QWidget>

#include "Features/Settings/SettingsFormModel.h"

namespace harrowmet {

/// The toolkit's save and open dialogs for rules files (JSON only), opened with open() so nothing
/// waits for them.
class QtRulesFileChooser final : public RulesFileChooser {
public:
    explicit QtRulesFileChooser(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }
    void chooseExportFile(std::string proposedName, std::function<void(std::optional<std::string>)> onEnd) override;
    void chooseImportFile(std::function<void(std::optional<std::string>)> onEnd) override;

private:
    QPointer<QWidget> parent_;
};

}  // namespace harrowmet
