/*
 * Builds the lock page once, then keeps it current from the model. A user action starts a model
 * task that changes the store, a change announced by the model schedules a refresh, and the
 * refresh writes the stored state back into the widgets. Host and folder rows are rebuilt just
 * when the identifiers on show differ, or for hosts also when isolation is switched. Answers from
 * the confirmation and the folder chooser can arrive after the page is gone, so those callbacks
 * hold a guarded pointer to it and share the model.
 */
#include "Features/Applications/Lock/ForcedPolicyView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "UI/DesignSystem/EmptyStateView.h"
#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorScopeHeaderView.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

// The model is held by shared pointer because its tasks are coroutines working on its members;
// start receives the pointer along with the task.
ForcedPolicyView::ForcedPolicyView(const PolicyEditorContext& context, AppIdentity identity, QWidget* parent)
    : EditorPageWidget(context, parent), model_(std::make_shared<ForcedPolicyViewModel>(identity, *context.store)) {
    const PolicyEditorScope scope = PolicyEditorScope::app(identity);
    EditorFormWidget* f = form();
    f->setTitle(localized("forced.title"), scopeSubtitle(context_, scope));
    addAssistantButton(AssistantTopic{AssistantTopic::Kind::explainLock, identity, "lock", "forced.explain.title",
                                      "ai.situation.title"});
    header_ = new EditorScopeHeaderView(context_, scope);
    f->addWidget(header_);
    auto* intro = f->addSection();
    auto* introText = captionLabel(localized("forced.intro"), nullptr);
    intro->addRow(introText);

    network_ = f->addSection();
    network_->setHeader(localized("forced.network.title"));
    isolate_ = new QCheckBox(localized("forced.network.isolate"));
    network_->addRow(isolate_);
    // clicked is not emitted by setChecked, so the refresh can set the switch without starting
    // another change. This would not hold for toggled.
    connect(isolate_, &QCheckBox::clicked, this, [this](bool on) {
        scheduleRefresh();  // the switch shows the stored value until the store changed it
        // Lifting the isolation is applied at once; turning it on has to be confirmed first.
        if (!on) {
            start(model_, model_->setNetworkLocked(false));
            return;
        }
        // The order of the buttons matters: the callback recognises the confirmation by index 0.
        AlertRequest request{LocalizedText("forced.network.isolate.confirm.title"),
                             LocalizedText("forced.network.isolate.confirm.message"),
                             {AlertRequest::Button{LocalizedText("forced.network.isolate.confirm.apply"), false, true},
                              AlertRequest::Button{LocalizedText("action.cancel"), true, false}}};
        QPointer<ForcedPolicyView> self(this);
        std::shared_ptr<ForcedPolicyViewModel> model = model_;
        alerts().present(std::move(request), [self, model](std::size_t button) {
            if (!self) return;
            // Any other answer leaves the store alone and redraws the switch from the stored
            // value.
            if (button == 0) self->start(model, model->setNetworkLocked(true));
            else self->scheduleRefresh();
        });
    });
    // The hosts get a section of their own inside the network section, so clearing their rows
    // leaves the switch and the entry field in place.
    domains_ = new FormSectionWidget;
    domains_->setPlain();
    network_->addRow(domains_);
    entryRow_ = new QWidget;
    auto* entry = new QHBoxLayout(entryRow_);
    entry->setContentsMargins(0, 0, 0, 0);
    domain_ = new QLineEdit;
    domain_->setPlaceholderText(localized("forced.network.blockDomain.prompt"));
    domain_->setAccessibleName(localized("forced.network.blockDomain"));
    addDomain_ = new QPushButton(localized("action.add"));
    entry->addWidget(new QLabel(localized("forced.network.blockDomain")));
    entry->addWidget(domain_, 1);
    entry->addWidget(addDomain_);
    network_->addRow(entryRow_);
    // A host that cannot be added says why, not only by a disabled button.
    domainMessage_ = new QLabel;
    domainMessage_->setTextFormat(Qt::PlainText);
    domainMessage_->setWordWrap(true);
    QPalette warning = domainMessage_->palette();
    warning.setColor(QPalette::WindowText, qColor(color(SemanticStatus::block), warning));
    domainMessage_->setPalette(warning);
    domainMessage_->hide();
    network_->addRow(domainMessage_);
    // Button and message follow the text as it is typed. Blank text yields no message, so an
    // untouched or emptied field does not show an error.
    connect(domain_, &QLineEdit::textChanged, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        addDomain_->setEnabled(ForcedPolicyViewModel::canAddDomain(typed));
        const std::optional<std::string> problem = ForcedPolicyViewModel::domainProblem(typed);
        domainMessage_->setText(problem ? localized(*problem) : QString());
        domainMessage_->setVisible(problem.has_value());
    });
    // Return reaches addDomain even while the button is disabled, which is why that method checks
    // the text again.
    connect(domain_, &QLineEdit::returnPressed, this, [this] { addDomain(); });
    connect(addDomain_, &QPushButton::clicked, this, [this] { addDomain(); });
    // textChanged has not fired for the initially empty field, so the first state is set by hand.
    addDomain_->setEnabled(false);

    files_ = f->addSection();
    files_->setHeader(localized("forced.file.title"));
    files_->setFooter(localized("forced.file.footer"));
    pending_ = new EnforcementPendingNotice;
    files_->addRow(pending_);
    blockChildren_ = new QCheckBox(localized("forced.process.block"));
    files_->addRow(blockChildren_);
    connect(blockChildren_, &QCheckBox::clicked, this,
            [this](bool on) { start(model_, model_->setBlocksChildProcesses(on)); });
    folders_ = new FormSectionWidget;
    folders_->setPlain();
    files_->addRow(folders_);
    protectFolder_ = new QPushButton(QtSymbolIcons::icon("plus"), localized("forced.file.protectFolder"));
    protectFolder_->setFlat(true);
    files_->addRow(protectFolder_);
    connect(protectFolder_, &QPushButton::clicked, this, [this] {
        // Without a folder chooser in the context the button does nothing.
        if (!context_.folderChooser) return;
        QPointer<ForcedPolicyView> self(this);
        std::shared_ptr<ForcedPolicyViewModel> model = model_;
        context_.folderChooser->choose(LocalizedText("forced.file.protectFolder"),
                                       [self, model](std::optional<std::string> folder) {
                                           // No folder means that nothing was chosen, and the
                                           // stored restrictions stay as they are.
                                           if (!self || !folder) return;
                                           self->start(model, model->addProtectedFolder(FilePath(*folder)));
                                       });
    });

    clear_ = f->addSection();
    clearAll_ = new QPushButton(localized("forced.clearAll"));
    QPalette red = clearAll_->palette();
    red.setColor(QPalette::ButtonText, QColor::fromRgb(Palette::red.rgb));
    clearAll_->setPalette(red);
    clear_->addRow(clearAll_);
    connect(clearAll_, &QPushButton::clicked, this, [this] { start(model_, model_->clearAll()); });

    modelChanged_ = model_->changed.connect([this] { scheduleRefresh(); });
    // Must come last: the refresh uses the widgets created above, whose pointers have no initial
    // value.
    refreshNow();
}

// isVisibleTo asks whether the widget would show if this page did, so the answer is also right
// before the page is on screen. isVisible would be false until then. The two queries below rely on
// the same.
QString ForcedPolicyView::domainMessage() const { return domainMessage_->isVisibleTo(this) ? domainMessage_->text() : QString(); }

bool ForcedPolicyView::isClearSectionShown() const { return clear_->isVisibleTo(this); }
bool ForcedPolicyView::isPendingNoticeShown() const { return pending_->isVisibleTo(this); }
QString ForcedPolicyView::networkFooter() const { return network_->footerText(); }

void ForcedPolicyView::addDomain() {
    const std::string text = domain_->text().toStdString();
    if (!ForcedPolicyViewModel::canAddDomain(text)) return;  // the text stays for correcting
    // Clearing the field fires textChanged, which disables the button again. The text was copied
    // beforehand, so the task still gets what was typed.
    domain_->clear();
    start(model_, model_->addBlockedDomain(text));
}

void ForcedPolicyView::refresh() {
    const ForcedPolicyViewModel& m = *model_;
    form()->setError(m.errorKey());
    header_->refresh();
    const bool locked = m.isNetworkLocked();
    isolate_->setChecked(locked);
    network_->setFooter(localized(locked ? "forced.network.isolated.footer" : "forced.network.footer"));
    // While the network is isolated there is nothing to gain from blocking single hosts, so the
    // entry row disappears.
    entryRow_->setVisible(!locked);

    const std::vector<NetworkRule> hosts = m.blockedDomains();
    // Isolation is part of the key because it changes how a row looks. A host shown as (id, false)
    // becomes (id, true) once isolated; comparing identifiers alone would keep the old row with
    // its remove label.
    std::vector<std::pair<Uuid, bool>> shownDomains;
    for (const NetworkRule& r : hosts) shownDomains.emplace_back(r.id, locked);
    // Unchanged rows are left standing instead of being recreated at each refresh. Comparing
    // identifiers is enough for this page's own edits, since the model adds a host under a fresh
    // identifier and otherwise just removes it. The flag forces the first build.
    if (!domainsBuilt_ || shownDomains != shownDomains_) {
        domainsBuilt_ = true;
        shownDomains_ = shownDomains;
        domains_->clearRows();
        domainRows_.clear();
        for (const NetworkRule& rule : hosts) {
            const QString text = localized(displayText(rule.host));
            RuleRowWidget::Content content;
            content.title = text;
            content.badge = InheritanceBadge::forced;
            // A host covered by isolation explains that and gets no remove label.
            if (locked) content.details.push_back({localized("forced.network.coveredByIsolation"), std::nullopt});
            else content.removeLabel = localized(LocalizedText("forced.network.removeDomain %@", {text.toStdString()}));
            content.dimmed = locked;
            auto* row = new RuleRowWidget(content);
            // The identifier is captured by value, because rule belongs to a local list that ends
            // with this refresh.
            row->onRemove = [this, id = rule.id] { start(model_, model_->removeBlockedDomain(id)); };
            domainRows_.push_back(row);
            domains_->addRow(row);
        }
    }
    domains_->setVisible(!hosts.empty());

    // The callback is optional; calling an empty one would throw, so it is tested first and the
    // notice stays hidden without it.
    pending_->setVisible(context_.isEnforcementPending && context_.isEnforcementPending());
    blockChildren_->setChecked(m.blocksChildProcesses());
    const std::vector<ForcedFileRestriction> folders = m.protectedFolders();
    // Folder rows look the same with or without isolation, so their identifiers suffice as the
    // key.
    std::vector<Uuid> shownFolders;
    for (const auto& r : folders) shownFolders.push_back(r.id);
    if (!foldersBuilt_ || shownFolders != shownFolders_) {
        foldersBuilt_ = true;
        shownFolders_ = shownFolders;
        folders_->clearRows();
        folderRows_.clear();
        for (const ForcedFileRestriction& folder : folders) {
            const QString path = QString::fromStdString(folder.path.string());
            RuleRowWidget::Content content;
            content.title = path;
            content.badge = InheritanceBadge::forced;
            content.removeLabel = localized(LocalizedText("forced.file.removeFolder %@", {path.toStdString()}));
            auto* row = new RuleRowWidget(content);
            row->onRemove = [this, id = folder.id] { start(model_, model_->removeProtectedFolder(id)); };
            folderRows_.push_back(row);
            folders_->addRow(row);
        }
    }
    folders_->setVisible(!folders.empty());
    // The clear button is offered just while there is a lock to clear.
    clear_->setVisible(m.hasAnyLock());
}

}  // namespace harrowmet
