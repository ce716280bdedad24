#pragma once

#include <optional>
#include <string>

#include "Platform/Concurrency/Task.h"
#include "SharedModels/Asks/AskRequest.h"

namespace harrowmet {

/// What the ask prompt may ask of the AI assistant: a suggestion for one ask. The assistant builds the
/// prompt itself from its sanitised context; the prompt passes only the request. Absent (null) while
/// no assistant is wired, and the prompt then shows no suggestion area.
class AskAssistant {
public:
    enum class Depth { concise, detailed };
    enum class Decision { allow, block, unsure };

    struct Suggestion {
        std::string response;
        /// The decision read from the response; none when it names none.
        std::optional<Decision> decision;
    };

    virtual ~AskAssistant() = default;

    /// The provider can be called and the assistant does not work in explain-only mode.
    virtual bool offersSuggestions() const = 0;
    /// Main thread. None when the request failed (any error counts as none).
    virtual Task<std::optional<Suggestion>> suggest(AskRequest request, Depth depth) = 0;
};

}  // namespace harrowmet
