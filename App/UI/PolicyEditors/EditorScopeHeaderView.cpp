/*
 * Shows whose policy is being edited as an icon, a title and a hint, and supplies the matching
 * window subtitle. The constructor only lays out empty labels and lets refresh() fill them, so
 * first display and later updates share one path. Application names come from scopeName() in both
 * places, so header and subtitle agree.
 */
#include "UI/PolicyEditors/EditorScopeHeaderView.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Localization/ShellKeys.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {

QString scopeSubtitle(const PolicyEditorContext& context, const PolicyEditorScope& scope) {
    // Tested first because app() is dereferenced below and is relied on only for a scope that is
    // not global.
    if (scope.isGlobal()) return {};
    return QString::fromStdString(scopeName(context, *scope.app()));
}

EditorScopeHeaderView::EditorScopeHeaderView(const PolicyEditorContext& context, PolicyEditorScope scope, QWidget* parent)
    : QWidget(parent), context_(context), scope_(std::move(scope)), icon_(new QLabel(this)), title_(new QLabel(this)),
      hint_(captionLabel(QString(), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    icon_->setFixedSize(28, 28);
    layout->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    QFont medium = title_->font();
    medium.setWeight(QFont::Medium);
    title_->setFont(medium);
    texts->addWidget(title_);
    texts->addWidget(hint_);
    layout->addLayout(texts, 1);
    refresh();
}

// Asks the context's lookups again on each call, so a changed name or icon appears only once the
// owner calls this.
void EditorScopeHeaderView::refresh() {
    QIcon icon;
    if (scope_.isGlobal()) {
        icon = QtSymbolIcons::icon("globe");
        title_->setText(localized(ShellKeys::editorScopeGlobal));
        hint_->setText(localized(ShellKeys::editorScopeGlobalHint));
    } else {
        const AppIdentity& app = *scope_.app();
        // Two fallbacks lead to the generic icon: no name from the lookup, or a name the current
        // icon theme lacks.
        const std::string iconName = context_.iconName ? context_.iconName(app) : std::string();
        icon = iconName.empty() ? QtSymbolIcons::icon("app")
                                : QIcon::fromTheme(QString::fromStdString(iconName), QtSymbolIcons::icon("app"));
        title_->setText(localized(LocalizedText(std::string(ShellKeys::editorScopeApp), {scopeName(context_, app)})));
        hint_->setText(localized(ShellKeys::editorScopeAppHint));
    }
    icon_->setPixmap(icon.pixmap(28, 28));
    setAccessibleName(title_->text() + QStringLiteral(", ") + hint_->text());
}

QString EditorScopeHeaderView::titleText() const { return title_->text(); }

}  // namespace harrowmet
