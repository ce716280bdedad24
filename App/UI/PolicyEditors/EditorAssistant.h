#pragma once

#include <optional>
#include <string>

#include "FirewallCore/Identity/AppIdentity.h"
#include "Platform/Concurrency/Task.h"

namespace harrowmet {

/// What an editor's assistant button is about.
struct AssistantTopic {
    enum class Kind {
        /// Explain one section of a policy ("files", "network", "launched programs").
        explainSection,
        /// Explain what locking an application means.
        explainLock,
        /// Review the global policy.
        reviewGlobal,
    };
    Kind kind = Kind::explainSection;
    /// The application, for an application's editor.
    std::optional<AppIdentity> app;
    std::string section;
    /// The title key of the button's sheet and the key of its label.
    std::string titleKey;
    std::string labelKey;
};

/// A rule proposed from a sentence: the host and port text as the model gave them ("ANY" for none).
struct ComposedRuleReply {
    enum class Kind {
        /// `host` and `port` hold the proposal.
        rule,
        /// The reply could not be read as a rule.
        unreadable,
        /// The request failed; `errorKey` says why.
        failed,
    };
    Kind kind = Kind::unreadable;
    std::string host;
    std::string port;
    std::string errorKey;
};

/// The assistant as the policy editors see it. Until an assistant is configured the editors get none
/// and show no assistant controls; the assistant supplies an implementation to show them.
class EditorAssistant {
public:
    virtual ~EditorAssistant() = default;
    /// Whether rules may be composed now (a provider is configured and may be called).
    virtual bool canCompose() const = 0;
    /// Proposes a rule for the list (`forBlacklist`) of the application named `appName`.
    virtual Task<ComposedRuleReply> composeRule(std::string description, bool forBlacklist,
                                                std::optional<std::string> appName) = 0;
};

}  // namespace harrowmet
