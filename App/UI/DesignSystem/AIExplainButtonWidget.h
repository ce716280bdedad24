#pragma once

#include <QPushButton>

#include <functional>
#include <string>

#include "AIKit/Context/AIContext.h"
#include "Platform/Concurrency/Subscription.h"

namespace harrowmet {

class AIAssistantAccess;

/// The button that opens the assistant's insight sheet over one situation. Compact, it is the
/// assistant's icon alone; otherwise the label with the icon. Its tooltip and accessible name are the
/// label either way. It shows only while the assistant is switched on, and follows the switch. The
/// context is built when the button is pressed, so it describes the situation as it is then.
class AIExplainButton : public QPushButton {
    Q_OBJECT
public:
    AIExplainButton(AIAssistantAccess& ai, std::function<AIContext()> context, std::string titleKey, std::string labelKey,
                    bool isCompact = false, QWidget* parent = nullptr);

    const std::string& titleKey() const { return titleKey_; }


private:
    AIAssistantAccess& ai_;
    std::function<AIContext()> context_;
    std::string titleKey_;
    Subscription available_;
};

}  // namespace harrowmet
