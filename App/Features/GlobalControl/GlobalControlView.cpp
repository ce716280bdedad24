/*
 * Joins a hub of defaults and one editor at a time in a two-page stack. A click on a hub row calls
 * the callback given to the hub, which leads to GlobalControlView::open(); that creates the editor
 * for the section, puts it below the back bar and switches pages. back() disposes of the editor
 * and returns to the hub. The hub builds its rows once, and refresh() later rewrites only their
 * texts and chips. The editor page and its back bar are reused for each editor.
 */
#include "Features/GlobalControl/GlobalControlView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Features/Applications/Files/FilePolicyEditorView.h"
#include "Features/Applications/Network/NetworkPolicyEditorView.h"
#include "Features/GlobalControl/GlobalChildProcessView.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

GlobalControlHubView::GlobalControlHubView(const PolicyEditorContext& context, std::function<void(PolicySection)> open,
                                           QWidget* parent)
    : EditorPageWidget(context, parent),
      model_(std::make_shared<GlobalControlModel>(*context.store, context.registeredAppCount)) {
    EditorFormWidget* f = form();
    f->setTitle(localized("sidebar.globalControl"), QString());
    addAssistantButton(AssistantTopic{AssistantTopic::Kind::reviewGlobal, std::nullopt, {}, "ai.scene.reviewGlobal",
                                      "ai.scene.reviewGlobal"});
    auto* intro = f->addSection();
    intro->addRow(captionLabel(localized("globalControl.intro"), nullptr));
    defaults_ = f->addSection();
    defaults_->setHeader(localized("globalControl.defaults"));
    for (const GlobalDefaultRow& row : model_->rows()) {
        RowWidgets w;
        w.row = new ChoiceRowWidget;
        auto* icon = new QLabel;
        icon->setPixmap(QtSymbolIcons::icon(row.systemImage).pixmap(20, 20));
        w.row->setTexts(localized(row.titleKey), localized(row.hintKey));
        // Starts empty; the refreshNow() call at the end of the constructor fills in the count and
        // the chip.
        w.followers = captionLabel(QString(), nullptr);
        w.followers->setWordWrap(false);
        w.chip = new StatusChipWidget;
        w.row->addTrailing(w.followers);
        w.row->addTrailing(w.chip);
        // The section's symbol leads the row.
        if (auto* layout = qobject_cast<QHBoxLayout*>(w.row->layout())) {
            icon->setParent(w.row);
            layout->insertWidget(0, icon);
        }
        // Copied because `row` refers into the temporary list from rows(), which is gone once the
        // loop ends, while the handler lives on.
        const PolicySection section = row.section;
        w.row->onActivated = [open, section] {
            if (open) open(section);
        };
        defaults_->addRow(w.row);
        rows_[section] = w;
    }
    modelChanged_ = model_->changed.connect([this] { scheduleRefresh(); });
    refreshNow();
}

QString GlobalControlHubView::followersText(PolicySection section) const { return rows_.at(section).followers->text(); }
QString GlobalControlHubView::chipText(PolicySection section) const { return rows_.at(section).chip->text(); }
QString GlobalControlHubView::footerText() const { return defaults_->footerText(); }

void GlobalControlHubView::refresh() {
    form()->setError(model_->errorKey());
    for (const GlobalDefaultRow& row : model_->rows()) {
        // The lookup relies on the model listing the same sections here as in the constructor; a
        // section without a row would throw.
        RowWidgets& w = rows_.at(row.section);
        w.followers->setText(
            localized(LocalizedText("globalControl.followers %lld", {static_cast<std::int64_t>(row.followers)})));
        w.chip->setChip(row.chipText, row.chipStatus);
    }
    // The footer carries the registered count, so it is renewed with the rows.
    defaults_->setFooter(localized(model_->footer()));
}

GlobalControlView::GlobalControlView(const PolicyEditorContext& context, std::optional<PolicySection> opened,
                                     QWidget* parent)
    : QWidget(parent), context_(context), stack_(new QStackedWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);
    // The hub knows nothing of the stack; it only reports the chosen section, and this page
    // decides what to show.
    hub_ = new GlobalControlHubView(context_, [this](PolicySection section) { open(section); });
    stack_->addWidget(hub_);
    editorPage_ = new QWidget;
    auto* editorLayout = new QVBoxLayout(editorPage_);
    editorLayout->setContentsMargins(0, 6, 0, 0);
    editorLayout->setSpacing(0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 0, 12, 0);
    back_ = new QPushButton(QStringLiteral("\u2039 ") + localized("sidebar.globalControl"));
    back_->setFlat(true);
    back_->setShortcut(QKeySequence::Back);
    bar->addWidget(back_);
    bar->addStretch(1);
    editorLayout->addLayout(bar);
    stack_->addWidget(editorPage_);
    connect(back_, &QPushButton::clicked, this, [this] { back(); });
    // Must stay last: open() needs the stack, the hub's model and the editor page to exist
    // already.
    if (opened) open(*opened);
}

// Opening a section again always builds a new editor, so no state of the previous one carries
// over.
void GlobalControlView::open(PolicySection section) {
    if (editor_) {
        // Deletion waits for the event loop, so code of the old editor that is still running can
        // finish. The pointer is cleared at once so that openedEditor() no longer returns it.
        editor_->deleteLater();
        editor_ = nullptr;
    }
    QWidget* editor = nullptr;
    switch (section) {
        case PolicySection::network: editor = new NetworkPolicyEditorView(context_, PolicyEditorScope::global()); break;
        case PolicySection::file: editor = new FilePolicyEditorView(context_, PolicyEditorScope::global()); break;
        case PolicySection::childProcess:
            // The count is taken from the hub's model at this moment, because the page accepts a
            // number and not a source it could ask again.
            editor = new GlobalChildProcessView(context_, hub_->model().followerCount(PolicySection::childProcess));
            break;
    }
    // The layout already holds the bar, so the editor lands below it and becomes a child of the
    // editor page.
    editorPage_->layout()->addWidget(editor);
    editor_ = editor;
    opened_ = section;
    stack_->setCurrentWidget(editorPage_);
}

// With no editor open this merely shows the hub, so a repeated call does no harm.
void GlobalControlView::back() {
    if (editor_) {
        // Hidden at once because deleteLater() leaves the widget alive until control returns to
        // the event loop.
        editor_->hide();
        editor_->deleteLater();
        editor_ = nullptr;
    }
    opened_.reset();
    stack_->setCurrentWidget(hub_);
}

}  // namespace harrowmet
