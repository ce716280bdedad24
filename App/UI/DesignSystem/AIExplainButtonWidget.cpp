/*
 * Builds a push button that asks for a fresh context on each press and hands it to the assistant
 * access, while a subscription keeps its visibility in step with the assistant's switch.
 */
#include "UI/DesignSystem/AIExplainButtonWidget.h"

#include "UI/DesignSystem/AIAssistantAccess.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

AIExplainButton::AIExplainButton(AIAssistantAccess& ai, std::function<AIContext()> context, std::string titleKey,
                                 std::string labelKey, bool isCompact, QWidget* parent)
    : QPushButton(parent), ai_(ai), context_(std::move(context)), titleKey_(std::move(titleKey)) {
    const QString label = localized(labelKey);
    setIcon(QtSymbolIcons::icon("sparkles"));
    if (isCompact) setFlat(true);
    else setText(label);
    setToolTip(label);
    setAccessibleName(label);
    setAutoDefault(false);
    // The subscription reports only later changes, so the starting state is applied here.
    if (!ai_.isAvailable()) hide();
    // A button without a parent yet is never shown as a window of its own.
    available_ = ai_.observeAvailable([this](const bool& on) {
        if (parentWidget() || !on) setVisible(on);
    });
    // Without a context function, an empty context is sent.
    connect(this, &QPushButton::clicked, this, [this] { ai_.explain(context_ ? context_() : AIContext{}, titleKey_); });
}

}  // namespace harrowmet
