/*
 * Builds the child-process page once in the constructor and afterwards changes just the texts,
 * marks and visibility of the same widgets. A click calls the model and then refresh(), which
 * draws what present() returns. Changes of the policy catalog reach the same refresh() through
 * scheduleRefresh(), which delays them to the next turn of the event loop. The widgets hold no
 * setting of their own: what is checked follows the stored policy.
 */
#include "Features/Applications/ChildProcess/ChildProcessPolicyView.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Application/Services/Policy/PolicyStore.h"
#include "UI/DesignSystem/EmptyStateView.h"
#include "UI/DesignSystem/SourceBadgeWidget.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {
namespace {

// Small, dimmed, wrapping text for explanations; a 10 point font becomes 8.5 point. Callers pass
// an empty string where refresh() fills in the text later.
QLabel* secondary(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

ChildProcessPolicyView::ChildProcessPolicyView(AppDetailViewModel& viewModel, ApplicationRegistry& registry,
                                               Executor& mainExecutor, bool isEnforcementPending, QWidget* parent)
    : QWidget(parent), model_(viewModel, registry, mainExecutor, isEnforcementPending) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 8, 20, 20);
    layout->setSpacing(12);
    auto* bar = new QHBoxLayout;
    auto* back = new QPushButton(QStringLiteral("‹"), this);
    back->setFlat(true);
    back->setFixedWidth(32);
    bar->addWidget(back);
    auto* titles = new QVBoxLayout;
    auto* heading = new QLabel(localized("appDetail.childProcesses"), this);
    QFont big = heading->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    big.setWeight(QFont::DemiBold);
    heading->setFont(big);
    titles->addWidget(heading);
    subtitle_ = secondary(QString(), this);
    titles->addWidget(subtitle_);
    bar->addLayout(titles, 1);
    layout->addLayout(bar);
    layout->addWidget(secondary(localized("childProcess.intro"), this));
    pending_ = new EnforcementPendingNotice(this);
    layout->addWidget(pending_);

    auto* sourceBox = new QGroupBox(this);
    auto* sourceLayout = new QVBoxLayout(sourceBox);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    followGlobal_ = new QPushButton(localized("editor.followGlobal"), sourceBox);
    own_ = new QPushButton(localized("editor.ownSetting"), sourceBox);
    auto* group = new QButtonGroup(sourceBox);
    // A QButtonGroup is exclusive by default, so checking one of the two segments unchecks the
    // other.
    for (QPushButton* button : {followGlobal_, own_}) {
        button->setCheckable(true);
        group->addButton(button);
        segments->addWidget(button);
    }
    sourceBox->setAccessibleName(localized("childProcess.source"));
    segments->addStretch(1);
    sourceLayout->addLayout(segments);
    sourceFooter_ = secondary(QString(), sourceBox);
    sourceLayout->addWidget(sourceFooter_);
    layout->addWidget(sourceBox);

    options_ = new QGroupBox(this);
    auto* optionLayout = new QVBoxLayout(options_);
    // These buttons share no group, so nothing in Qt keeps a single one checked; that comes from
    // refresh(), which sets all of them from the page's options.
    for (ChildProcessPolicy policy : childProcessOptionOrder) {
        auto* button = new QPushButton(localized(title(policy)) + QStringLiteral("\n") + localized(hint(policy)), options_);
        button->setCheckable(true);
        button->setFlat(true);
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 6px 8px; }"
                                             "QPushButton:checked { background: rgba(47,116,208,0.10); border-radius: 6px; }"));
        button->setAccessibleName(localized(title(policy)));
        button->setAccessibleDescription(localized(hint(policy)));
        // Qt has already toggled the button when clicked arrives, so a click on the checked option
        // unchecks it. refresh() puts the marks back to the stored value, and the catalog change
        // redraws them once the edit is stored.
        connect(button, &QPushButton::clicked, this, [this, policy] {
            model_.choose(policy);
            refresh();
        });
        // Filled from the same array that present() walks for its options, so the lookup in
        // refresh() finds an existing button.
        optionButtons_[policy] = button;
        optionLayout->addWidget(button);
    }
    // A child of options_, so it is hidden with the whole box while the application follows the
    // global setting.
    lockFooter_ = secondary(localized("childProcess.overriddenByLock"), options_);
    optionLayout->addWidget(lockFooter_);
    layout->addWidget(options_);

    auto* effectiveBox = new QGroupBox(this);
    auto* effectiveRow = new QHBoxLayout(effectiveBox);
    effectiveRow->addWidget(new QLabel(localized("editor.effectiveResult"), effectiveBox));
    effectiveRow->addStretch(1);
    effectiveBadge_ = new SourceBadgeWidget(InheritanceBadge::fromGlobal, effectiveBox);
    effectiveRow->addWidget(effectiveBadge_);
    effectiveChip_ = new StatusChipWidget(effectiveBox);
    effectiveRow->addWidget(effectiveChip_);
    layout->addWidget(effectiveBox);
    layout->addStretch(1);

    // onBack is looked up at the click, so the owner can set it after construction; while it is
    // empty the button does nothing.
    connect(back, &QPushButton::clicked, this, [this] {
        if (onBack) onBack();
    });
    connect(followGlobal_, &QPushButton::clicked, this, [this] {
        model_.setSource(AppPolicySource::followGlobal);
        refresh();
    });
    connect(own_, &QPushButton::clicked, this, [this] {
        model_.setSource(AppPolicySource::own);
        refresh();
    });
    // Comes after all widgets exist, because refresh() touches them without null checks.
    changed_ = viewModel.store().observeCatalog([this](const PolicyCatalog&) { scheduleRefresh(); });
    refresh();
}

// Ends the catalog callback, which captures this, before the members and child widgets are
// destroyed.
ChildProcessPolicyView::~ChildProcessPolicyView() { changed_.cancel(); }

// Folds a burst of catalog changes into one redraw: three changes in one turn start one timer. The
// timer has this view as its context, so Qt drops it if the view is destroyed first.
void ChildProcessPolicyView::scheduleRefresh() {
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void ChildProcessPolicyView::refresh() {
    // Cleared before drawing, so a change that arrives from here on schedules a new redraw.
    isRefreshScheduled_ = false;
    const ChildProcessPolicyModel::Page page = model_.present();
    subtitle_->setText(QString::fromStdString(page.subtitle));
    pending_->setVisible(page.showsPendingNotice);
    // An exclusive group ignores unchecking its checked button. When the source turns from
    // follow-global to own, this line has no effect and the next one moves the mark.
    followGlobal_->setChecked(page.source == AppPolicySource::followGlobal);
    own_->setChecked(page.source == AppPolicySource::own);
    sourceFooter_->setVisible(page.sourceFooter.has_value());
    if (page.sourceFooter) sourceFooter_->setText(localized(*page.sourceFooter));
    options_->setVisible(!page.options.empty());
    // The list is empty while following the global setting; the marks then stay as they were
    // inside the hidden box and are set again when options return.
    for (const auto& option : page.options) optionButtons_[option.policy]->setChecked(option.isChecked);
    lockFooter_->setVisible(page.isOverriddenByLock);
    effectiveBadge_->setBadge(page.effectiveBadge);
    effectiveChip_->setChip(page.effectiveChip.text, page.effectiveChip.status);
}

}  // namespace harrowmet
