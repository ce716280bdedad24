/*
 * Turns one destination question into the English prompt text for the assistant. The target, app
 * name and outcome are inserted as given, with no escaping here, followed by fixed instructions on
 * how to answer.
 */
#include "Features/Activity/ActivityAssistant.h"

namespace harrowmet {

std::string destinationPrompt(const DestinationQuestion& question) {
    std::string prompt = "The user is looking at one network destination from an activity record: '";
    prompt += question.target;
    prompt += "'";
    // Without a port the phrase is left out, so the sentence still reads on: "'example.org',
    // contacted by the app".
    if (question.port) prompt += ", port " + std::to_string(*question.port);
    prompt += ", contacted by the app '";
    prompt += question.appName;
    prompt += "' (outcome: ";
    prompt += rawValue(question.outcome);
    prompt += ", seen ";
    prompt += std::to_string(question.count);
    prompt +=
        " times). Explain in plain, non-technical words what this destination most likely is (which service or "
        "company, what it is typically used for), whether ordinary apps commonly need it, and end with a one-line "
        "recommendation: allow, block, or not sure. If you are not confident what it is, say so plainly instead of "
        "guessing.";
    return prompt;
}

}  // namespace harrowmet
