#pragma once

namespace harrowmet {

/// Why the application is asked to quit.
enum class QuitReason {
    /// The user chose quit (menu, shortcut).
    user,
    /// SIGINT or SIGTERM.
    signal,
    /// The desktop session is ending (log-out, restart, shut-down).
    sessionEnd,
};

/// Whether a quit request ends the application at once, asks first, or is dropped because the
/// question is already on screen. Main thread only.
class QuitConfirmation {
public:
    enum class Answer { terminateNow, askFirst, cancel };

    /// The next quit request, whatever causes it, goes without a question (once).
    void requestSilentTermination() { silentGranted_ = true; }

    Answer request(QuitReason reason);
    /// The question was answered: `quit` when the user confirmed.
    Answer confirmationEnded(bool quit);

    bool isConfirming() const { return isConfirming_; }

private:
    bool consumeSilentTermination() {
        const bool granted = silentGranted_;
        silentGranted_ = false;
        return granted;
    }

    bool isConfirming_ = false;
    bool silentGranted_ = false;
};

}  // namespace harrowmet
