#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>

#include "Features/GlobalControl/GlobalControlModel.h"
#include "UI/PolicyEditors/EditorPageWidget.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace harrowmet {

class ChoiceRowWidget;
class StatusChipWidget;

/// The hub of the global defaults: the network mode, default file access and child-process policy
/// with their followers and values; each row opens its editor for the global scope.
class GlobalControlHubView : public EditorPageWidget {
    Q_OBJECT
public:
    GlobalControlHubView(const PolicyEditorContext& context, std::function<void(PolicySection)> open,
                         QWidget* parent = nullptr);
    GlobalControlModel& model() const { return *model_; }
    ChoiceRowWidget* row(PolicySection section) const { return rows_.at(section).row; }
    QString followersText(PolicySection section) const;
    QString chipText(PolicySection section) const;
    QString footerText() const;

private:
    struct RowWidgets {
        ChoiceRowWidget* row = nullptr;
        QLabel* followers = nullptr;
        StatusChipWidget* chip = nullptr;
    };
    void refresh() override;

    std::shared_ptr<GlobalControlModel> model_;
    class FormSectionWidget* defaults_;
    std::map<PolicySection, RowWidgets> rows_;
};

/// The page of the global defaults destination: the hub, and the editor of one default opened on it
/// with a way back.
class GlobalControlView : public QWidget {
    Q_OBJECT
public:
    GlobalControlView(const PolicyEditorContext& context, std::optional<PolicySection> opened = std::nullopt,
                      QWidget* parent = nullptr);

    GlobalControlHubView* hub() const { return hub_; }
    /// The editor opened on the hub, or none.
    QWidget* openedEditor() const { return editor_.data(); }
    std::optional<PolicySection> openedSection() const { return opened_; }
    void open(PolicySection section);
    void back();
    QPushButton* backButton() const { return back_; }

private:
    PolicyEditorContext context_;
    QStackedWidget* stack_;
    GlobalControlHubView* hub_;
    QWidget* editorPage_;
    QPushButton* back_;
    QPointer<QWidget> editor_;
    std::optional<PolicySection> opened_;
};

}  // namespace harrowmet
