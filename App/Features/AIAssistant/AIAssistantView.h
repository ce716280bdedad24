/*
 * Puts a page model, held by value, behind a set of Qt widgets, and hands out both through plain
 * accessors. The form's widgets are kept as raw pointers that start null. The two sheets are kept
 * as guarded pointers instead, because each sheet deletes itself when it closes. The executor is
 * held by reference and must outlive the page, while the alert presenter and the router are
 * pointers that default to null.
 */
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "Features/AIAssistant/AIAssistantPageModel.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace harrowmet {

class AlertPresenter;
class AIInsightSheetView;
class EditorFormWidget;
class FormSectionWidget;
class NavigationRouter;
class PromptEditorView;
class StatusChipWidget;

/// The assistant's page: one form of eight sections over the page model. Switches and pickers write
/// through at once; the base URL, the model and the key are committed on Return, on leaving the page,
/// before a connection test, and (the key) when its field loses focus. The review and the prompt
/// editor open as sheets of their own.
class AIAssistantView : public QWidget {
    Q_OBJECT
public:
    AIAssistantView(AIAssistantStore& store, AIAssistantService& service, AIDecisionAudit* audit, Executor& main,
                    AlertPresenter* alerts = nullptr, NavigationRouter* router = nullptr, QWidget* parent = nullptr);
    ~AIAssistantView() override;

    // Gives the page's own model, not a copy: changes made through the reference reach this page,
    // and the reference ends with the view.
    AIAssistantPageModel& model() { return model_; }
    QCheckBox* enabledSwitch() const { return enabled_; }
    QComboBox* providerPicker() const { return provider_; }
    QLineEdit* baseURLField() const { return baseURL_; }
    QLineEdit* modelField() const { return modelName_; }
    QLineEdit* keyField() const { return key_; }
    QPushButton* removeKeyButton() const { return removeKey_; }
    QPushButton* testButton() const { return test_; }
    QPushButton* confirmPlainHTTPButton() const { return confirmPlainHTTP_; }
    StatusChipWidget* connectionChip() const { return chip_; }
    QRadioButton* workModeButton(AIAssistantStore::WorkMode mode) const;
    QCheckBox* automationSwitch(AskKind kind) const;
    QCheckBox* learningSwitch() const { return learning_; }
    QPushButton* reviewButton() const { return review_; }
    QPushButton* promptEditorButton() const { return promptEditor_; }
    QPushButton* clearAuditButton() const { return clearAudit_; }
    bool showsAudit() const;
    bool showsProgress() const;
    int auditRowCount() const;
    QStringList profileTexts() const;
    // Null before a review is opened and again once that sheet has been deleted, so check the
    // result on each use rather than storing it.
    AIInsightSheetView* reviewSheet() const { return reviewSheet_; }
    PromptEditorView* promptEditorSheet() const { return promptEditorSheet_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void refresh();
    void refreshProfile();
    void refreshAudit();
    void refreshAlert();
    void openReview();
    void openPromptEditor();

    // Declared ahead of subscriptions_, so it is built before them and destroyed after them. It is
    // still gone before the QWidget base deletes the child widgets, so nothing that runs during
    // their deletion may touch the model.
    AIAssistantPageModel model_;
    Executor& main_;
    AlertPresenter* alerts_;
    NavigationRouter* router_;
    std::vector<Subscription> subscriptions_;
    bool isRefreshing_ = false;
    bool isShown_ = false;
    // An empty optional and an empty string are different values here, so "no alert" needs no
    // reserved text.
    std::optional<std::string> shownAlert_;

    EditorFormWidget* form_ = nullptr;
    QCheckBox* enabled_ = nullptr;
    QComboBox* provider_ = nullptr;
    QLineEdit* baseURL_ = nullptr;
    QLineEdit* modelName_ = nullptr;
    QLabel* endpointError_ = nullptr;
    QPushButton* confirmPlainHTTP_ = nullptr;
    QWidget* keyRow_ = nullptr;
    QLineEdit* key_ = nullptr;
    QPushButton* removeKey_ = nullptr;
    QPushButton* test_ = nullptr;
    StatusChipWidget* chip_ = nullptr;
    QProgressBar* testing_ = nullptr;
    FormSectionWidget* workModeSection_ = nullptr;
    QButtonGroup* workModes_ = nullptr;
    // A list of pairs rather than a map: it keeps insertion order, and finding the switch of one
    // kind means walking the list.
    std::vector<std::pair<AskKind, QCheckBox*>> automation_;
    FormSectionWidget* learningSection_ = nullptr;
    QCheckBox* learning_ = nullptr;
    QWidget* profileBox_ = nullptr;
    QVBoxLayout* profileLines_ = nullptr;
    std::vector<QLabel*> profileLabels_;
    QPushButton* refreshProfile_ = nullptr;
    QWidget* auditHeader_ = nullptr;
    QPushButton* clearAudit_ = nullptr;
    FormSectionWidget* auditSection_ = nullptr;
    std::vector<std::pair<Uuid, bool>> shownAuditRows_;
    QLabel* privacyValue_ = nullptr;
    FormSectionWidget* reviewSection_ = nullptr;
    QPushButton* review_ = nullptr;
    QPushButton* promptEditor_ = nullptr;
    // AIInsightSheetView and PromptEditorView set WA_DeleteOnClose, and a QPointer turns null when
    // its object is deleted. A raw pointer would dangle after the first close.
    QPointer<AIInsightSheetView> reviewSheet_;
    QPointer<PromptEditorView> promptEditorSheet_;
};

}  // namespace harrowmet
