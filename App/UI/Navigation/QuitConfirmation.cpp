/*
 * Decides how a quit request goes on; an askFirst answer must be followed by confirmationEnded(),
 * or later user requests are cancelled.
 */
#include "UI/Navigation/QuitConfirmation.h"

namespace harrowmet {

QuitConfirmation::Answer QuitConfirmation::request(QuitReason reason) {
    // Checked first, so any request uses up the grant, even a signal that would pass anyway.
    if (consumeSilentTermination()) return Answer::terminateNow;
    if (reason != QuitReason::user) return Answer::terminateNow;
    if (isConfirming_) return Answer::cancel;
    isConfirming_ = true;
    return Answer::askFirst;
}

QuitConfirmation::Answer QuitConfirmation::confirmationEnded(bool quit) {
    isConfirming_ = false;
    return quit ? Answer::terminateNow : Answer::cancel;
}

}  // namespace harrowmet
