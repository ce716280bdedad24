/*
 * Builds the page's widgets in the constructor and from then on copies the model's state into
 * them. A click starts a model operation instead of editing the page's data. The model's change
 * signal then schedules a refresh, and the refresh writes the result back into the widgets.
 * Sections that do not apply to the scope are not created, so their pointers stay null and have to
 * be tested before use. The rule list reports row numbers, which are looked up in a copy of the
 * rows last given to it.
 */
#include "Features/Applications/Files/FilePolicyEditorView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include "UI/DesignSystem/EmptyStateView.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/SourceBadgeWidget.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/RuleListWidget.h"
#include "UI/PolicyEditors/EditorScopeHeaderView.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

FilePolicyEditorView::FilePolicyEditorView(const PolicyEditorContext& context, PolicyEditorScope scope, QWidget* parent)
    : EditorPageWidget(context, parent),
      model_(std::make_shared<FilePolicyEditorViewModel>(scope, *context.store, context.registeredAppCount)) {
    EditorFormWidget* f = form();
    f->setTitle(localized("file.title"), scopeSubtitle(context_, scope));
    addAssistantButton(AssistantTopic{AssistantTopic::Kind::explainSection, scope.app(), "files",
                                      "ai.scene.explainSection", "ai.explain.section"});
    header_ = new EditorScopeHeaderView(context_, scope);
    f->addWidget(header_);
    // Created for both scopes; refresh decides whether it shows.
    pending_ = f->addSection();
    pending_->addRow(new EnforcementPendingNotice);

    // The global policy has nothing to follow and no templates, so on its page the source and
    // template pointers stay null and the template map stays empty.
    if (!scope.isGlobal()) {
        sourceSection_ = f->addSection();
        auto* segments = new QWidget;
        auto* line = new QHBoxLayout(segments);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);
        follow_ = new QPushButton(localized("editor.followGlobal"));
        own_ = new QPushButton(localized("editor.ownSetting"));
        // A button group is exclusive by default, so checking one of the two buttons unchecks the
        // other.
        auto* group = new QButtonGroup(segments);
        for (QPushButton* b : {follow_, own_}) {
            b->setCheckable(true);
            group->addButton(b);
            line->addWidget(b, 1);
        }
        segments->setAccessibleName(localized("file.source"));
        sourceSection_->addRow(segments);
        // Qt has already moved the check mark when clicked arrives. If the application follows the
        // global policy anyway, there is nothing to store, and the refresh sets both buttons from
        // the model again.
        connect(follow_, &QPushButton::clicked, this, [this] {
            if (!model_->isFollowingGlobal()) start(model_, model_->restoreFollowGlobal());
            else scheduleRefresh();
        });
        connect(own_, &QPushButton::clicked, this, [this] {
            if (model_->isFollowingGlobal()) start(model_, model_->switchToOwn());
            else scheduleRefresh();
        });

        templateSection_ = f->addSection();
        templateSection_->setHeader(localized("file.template.title"), "file.template.info");
        // One row for each template. Activating a row asks for confirmation first, and the check
        // mark moves when a refresh finds that the policy matches the template.
        for (FileAccessTemplate t : fileAccessTemplateAllCases) {
            auto* row = new ChoiceRowWidget;
            row->setTexts(localized(title(t)), localized(hint(t)));
            auto* chip = new StatusChipWidget;
            chip->setChip(LocalizedText(std::string(chipText(t))), status(t));
            row->addTrailing(chip);
            row->onActivated = [this, t] { confirmTemplate(t); };
            templateRows_[t] = row;
            templateSection_->addRow(row);
        }
    }

    defaultSection_ = f->addSection();
    defaultSection_->setHeader(localized("file.defaultAccess"), "file.defaultAccess.hint");
    // The model leaves out no access for the global policy, so this makes three rows there and
    // four for an application.
    for (const auto& choice : model_->defaultChoices()) {
        auto* row = new ChoiceRowWidget;
        row->setTexts(localized(title(choice.permission)), localized(defaultHint(choice.permission)));
        // Copied out because choice refers into a temporary vector that is gone once the loop
        // ends, while the handler lives as long as the row.
        const FileAccessGrant grant = choice.grant;
        const FilePermission permission = choice.permission;
        row->onActivated = [this, grant, permission] {
            // Choosing the selected row again, or any row while the application follows the global
            // policy, starts no edit.
            if (!model_->canEditDefault() || model_->selectedDefaultChoice() == permission) return;
            start(model_, model_->setDefaultGrant(grant));
        };
        defaultRows_[choice.permission] = row;
        defaultSection_->addRow(row);
    }
    // Stands for a default grant that equals none of the choices above. It opens the sheet instead
    // of setting a grant directly.
    customDefault_ = new ChoiceRowWidget;
    customDefault_->setTexts(localized("file.defaultAccess.custom"), QString());
    customBadge_ = new SourceBadgeWidget;
    customChip_ = new StatusChipWidget;
    customDefault_->addTrailing(customBadge_);
    customDefault_->addTrailing(customChip_);
    customDefault_->onActivated = [this] {
        if (model_->canEditDefault()) openSheet(model_->sheetForDefaultAccess());
    };
    defaultSection_->addRow(customDefault_);
    if (!scope.isGlobal()) {
        includeGlobal_ = new QCheckBox(localized("file.includeGlobalRules"));
        // Uses clicked and not toggled: refresh calls setChecked, which emits toggled, and that
        // would start an edit from a mere display update.
        connect(includeGlobal_, &QCheckBox::clicked, this,
                [this](bool on) { start(model_, model_->setIncludesGlobalRules(on)); });
        defaultSection_->setFooterWidget(includeGlobal_);
    }

    rulesSection_ = f->addSection();
    rulesSection_->setHeader(localized("file.rules"));
    rulesSection_->setFooter(localized("file.rules.footer"));
    addFolder_ = new QPushButton(QtSymbolIcons::icon("plus"), localized("file.rules.add"), this);
    addFolder_->setFlat(true);
    connect(addFolder_, &QPushButton::clicked, this, [this] { chooseFolder(); });
    emptyRules_ = new QLabel(localized("file.rules.empty"));
    emptyRules_->setForegroundRole(QPalette::PlaceholderText);
    rulesSection_->addRow(emptyRules_);
    ruleList_ = new RuleListWidget;
    ruleList_->onOpen = [this](int row) { openRule(row); };
    // The row number is checked against the stored rows, and the rule is removed by its id, not by
    // its position, so the store's rules may be in another order.
    ruleList_->onRemove = [this](int row) {
        if (row >= 0 && static_cast<std::size_t>(row) < ruleSource_.size())
            start(model_, model_->removeRule(ruleSource_[static_cast<std::size_t>(row)].rule.id));
    };
    ruleList_->fillMenu = [this](int row, QMenu& menu) { fillRuleMenu(row, menu); };
    rulesSection_->addRow(ruleList_);
    rulesSection_->addRow(addFolder_);

    if (scope.isGlobal()) {
        impactSection_ = f->addSection();
        impact_ = captionLabel(QString(), nullptr);
        impactSection_->addRow(impact_);
    }
    // Later changes arrive through the signal. The direct call fills the page the first time and
    // has to stay last, since refreshing uses the widgets created above.
    modelChanged_ = model_->changed.connect([this] { scheduleRefresh(); });
    refreshNow();
}

// Null on the global page, which has no template rows.
ChoiceRowWidget* FilePolicyEditorView::templateRow(FileAccessTemplate t) const {
    const auto found = templateRows_.find(t);
    return found == templateRows_.end() ? nullptr : found->second;
}

// Null for no access on the global page, where that choice is not offered.
ChoiceRowWidget* FilePolicyEditorView::defaultRow(FilePermission p) const {
    const auto found = defaultRows_.find(p);
    return found == defaultRows_.end() ? nullptr : found->second;
}

QString FilePolicyEditorView::impactText() const { return impact_ ? impact_->text() : QString(); }

// Asks whether the notice would show if the page did, so the answer is right even before the page
// is on screen.
bool FilePolicyEditorView::isPendingNoticeShown() const { return pending_->isVisibleTo(this); }

// Null for an unknown name, and also for a section the scope lacks: "source" and "templates" on
// the global page, "impact" on an application's.
FormSectionWidget* FilePolicyEditorView::section(const char* name) const {
    const std::string n(name);
    if (n == "source") return sourceSection_;
    if (n == "templates") return templateSection_;
    if (n == "default") return defaultSection_;
    if (n == "rules") return rulesSection_;
    if (n == "impact") return impactSection_;
    return nullptr;
}

void FilePolicyEditorView::refresh() {
    const FilePolicyEditorViewModel& m = *model_;
    form()->setError(m.errorKey());
    header_->refresh();
    // Without a callback the notice stays hidden.
    pending_->setVisible(context_.isEnforcementPending && context_.isEnforcementPending());
    const bool following = m.isFollowingGlobal();
    // The source section exists only for an application, so this one test also covers the two
    // buttons and the template section.
    if (sourceSection_) {
        follow_->setChecked(following);
        own_->setChecked(!following);
        sourceSection_->setFooter(localized(following ? "file.followGlobal.footer" : "file.ownSetting.footer"));
        const std::optional<FileAccessTemplate> current = m.currentTemplate();
        // With no current template the comparison is false for each row, so none is checked.
        for (auto& [t, row] : templateRows_) row->setChecked(current == t);
        templateSection_->setFooter(m.showsCustomTemplateFooter() ? localized("file.template.customFooter") : QString());
    }
    // A following application still sees the inherited default, but its rows are disabled.
    const bool canEdit = m.canEditDefault();
    const std::optional<FilePermission> selected = m.selectedDefaultChoice();
    for (auto& [permission, row] : defaultRows_) {
        row->setEnabled(canEdit);
        row->setChecked(selected == permission);
    }
    const Sourced<FileAccessGrant> grant = m.defaultGrant();
    customDefault_->setEnabled(canEdit);
    // Checked exactly when no choice matches. A global default of no access is such a case,
    // because that choice is missing from the global list.
    customDefault_->setChecked(!selected);
    customBadge_->setBadge(inheritanceBadge(grant.source));
    customChip_->setChip(LocalizedText(std::string(title(grant.value.permission()))), status(grant.value.permission()));
    if (includeGlobal_) {
        // Hidden while following, because the setting is part of an own policy and there is none
        // to hold it.
        includeGlobal_->setVisible(!following);
        includeGlobal_->setChecked(m.includesGlobalRules());
    }
    refreshRules();
    if (impact_) {
        impact_->setText(localized(LocalizedText("file.globalImpact %lld", {static_cast<std::int64_t>(m.followerCount().value_or(0))})));
    }
}

// Rebuilds the list only if what it would show has changed, so an unrelated model change leaves
// the row widgets alone.
void FilePolicyEditorView::refreshRules() {
    const std::vector<FileRuleRow> rows = model_->rows();
    std::vector<FileRuleRowDisplay> shown;
    shown.reserve(rows.size());
    for (const FileRuleRow& row : rows) shown.push_back(model_->display(row, context_.homeDirectory));
    const bool canEdit = model_->canEditDefault();
    // Set before the early return on purpose. When an application without any rules to show
    // switches to its own policy, the list is empty before and after, yet the button has to
    // appear.
    addFolder_->setVisible(canEdit);
    // The flag lets the first pass through: with no rules both vectors are empty and would compare
    // equal.
    if (rulesBuilt_ && shown == shownRules_) return;
    rulesBuilt_ = true;
    shownRules_ = shown;
    // Replaced together with the list's contents and in the same order, so row 2 of the list is
    // element 2 here.
    ruleSource_ = rows;
    emptyRules_->setVisible(rows.empty());
    const bool isGlobal = model_->scope().isGlobal();
    std::vector<RuleListWidget::Content> contents;
    contents.reserve(rows.size());
    for (const FileRuleRowDisplay& display : shown) {
        RuleListWidget::Content content;
        content.title = QString::fromStdString(display.path);
        for (std::size_t d = 0; d < display.details.size(); ++d) {
            // The model appends the forced note last, so only the last detail is coloured. With
            // three details and a forced note, that is d = 2.
            const bool forcedNote = display.hasForcedNote && d + 1 == display.details.size();
            content.details.push_back({localized(display.details[d]),
                                       forcedNote ? std::optional<StatusColor>(Palette::orange) : std::nullopt});
        }
        content.badge = display.badge;
        content.chip = std::make_pair(display.chipText, display.chipStatus);
        content.hint = localized(display.isEditable ? "action.edit" : "file.override");
        // Rules from another source get no remove label, as removal works on the page's own rules.
        if (display.isEditable)
            content.removeLabel = localized(isGlobal ? "action.removeRule" : "file.restoreFollowGlobal");
        contents.push_back(std::move(content));
    }
    ruleList_->setRows(std::move(contents));
}

// Opens nothing for a number out of range or for a row that can be neither edited nor overridden.
void FilePolicyEditorView::openRule(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= ruleSource_.size()) return;
    if (auto subject = model_->sheetForRow(ruleSource_[static_cast<std::size_t>(index)])) openSheet(std::move(*subject));
}

void FilePolicyEditorView::fillRuleMenu(int index, QMenu& menu) {
    if (index < 0 || static_cast<std::size_t>(index) >= ruleSource_.size()) return;
    // A copy, because a refresh may replace the stored rows while the menu is open.
    const FileRuleRow row = ruleSource_[static_cast<std::size_t>(index)];
    const bool isGlobal = model_->scope().isGlobal();
    if (model_->isEditable(row)) {
        menu.addAction(localized("action.edit"), this, [this, row] {
            if (auto subject = model_->sheetForRow(row)) openSheet(std::move(*subject));
        });
        menu.addAction(QtSymbolIcons::icon("arrow.uturn.backward"),
                       localized(isGlobal ? "action.remove" : "file.restoreFollowGlobal"), this,
                       [this, id = row.rule.id] { start(model_, model_->removeRule(id)); });
    } else if (model_->canOverride(row)) {
        // Takes the same route as editing, but the model returns a copy with a new id for such a
        // row, so the global rule stays as it is.
        menu.addAction(localized("file.override"), this, [this, row] {
            if (auto subject = model_->sheetForRow(row)) openSheet(std::move(*subject));
        });
    }
}

void FilePolicyEditorView::openSheet(FolderSheetSubject subject) {
    // One sheet at a time. The sheet deletes itself on closing, which clears this guarded pointer
    // and lets the next one open.
    if (sheet_) return;
    auto* sheet = new FolderPermissionSheetView(std::move(subject), [this](FolderSheetSubject result) {
        start(model_, model_->applySheetResult(std::move(result)));
    }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    sheet->open();
}

void FilePolicyEditorView::confirmTemplate(FileAccessTemplate t) {
    // The template already in force needs no question.
    if (model_->currentTemplate() == t) return;
    AlertRequest request{LocalizedText("file.template.confirm.title"),
                         LocalizedText(std::string(confirmationMessage(t))),
                         {AlertRequest::Button{LocalizedText("preset.confirm.apply"), false, t == FileAccessTemplate::isolated},
                          AlertRequest::Button{LocalizedText("action.cancel"), true, false}}};
    // The answer may come after the page is gone. The guarded pointer then reads null, while the
    // shared pointer keeps the model alive for the callback.
    QPointer<FilePolicyEditorView> self(this);
    std::shared_ptr<FilePolicyEditorViewModel> model = model_;
    alerts().present(std::move(request), [self, model, t](std::size_t button) {
        // Button 0 is apply, the first in the list above, so the order of the buttons must match
        // this test.
        if (button != 0 || !self) return;
        self->start(model, model->applyTemplate(t));
    });
}

// Does nothing without a chooser or when no folder comes back. A chosen folder only opens the
// sheet; the rule is stored when the sheet returns its result.
void FilePolicyEditorView::chooseFolder() {
    if (!context_.folderChooser) return;
    QPointer<FilePolicyEditorView> self(this);
    context_.folderChooser->choose(LocalizedText("file.rules.add"), [self](std::optional<std::string> folder) {
        if (!self || !folder) return;
        self->openSheet(FilePolicyEditorViewModel::sheetForNewFolder(*folder));
    });
}

}  // namespace harrowmet
