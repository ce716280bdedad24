/*
 * Names the translation ids of the window's shell as compile-time constants, so that a misspelt
 * name fails to compile instead of showing a bare key. Views pass a constant to localized() or
 * wrap it in a LocalizedText. The array at the end repeats the named keys for code that has to
 * walk through them, while the error keys stand in an array of their own.
 */
#pragma once

#include <string_view>

// Keys the window's shell shows beside those its models compute: alerts, the launch states, empty
// pages. Views take them from here so that the catalogue of keys sees every one.

namespace harrowmet::ShellKeys {

inline constexpr std::string_view appName = "app.name";
inline constexpr std::string_view launchLoading = "launch.loading";
inline constexpr std::string_view launchFailedTitle = "launch.failed.title";
inline constexpr std::string_view actionRetry = "action.retry";
inline constexpr std::string_view actionCancel = "action.cancel";
inline constexpr std::string_view actionOK = "action.ok";
inline constexpr std::string_view errorTitle = "error.title";
inline constexpr std::string_view quitConfirmTitle = "quit.confirm.title";
inline constexpr std::string_view quitConfirmMessage = "quit.confirm.message";
inline constexpr std::string_view quitConfirmQuit = "quit.confirm.quit";
inline constexpr std::string_view footerOtherUser = "footer.otherUser";
inline constexpr std::string_view menuStatusOtherUser = "menu.status.otherUser";
inline constexpr std::string_view trayTooltip = "tray.tooltip";
// The placeholder belongs to the id: the translation has to be stored under the whole string,
// "%lld" included, or the lookup fails.
inline constexpr std::string_view activityPending = "activity.pending %lld";
inline constexpr std::string_view moreInfo = "a11y.moreInfo";
inline constexpr std::string_view enforcementPendingNotice = "enforcement.pendingNotice";
// As above, "%@" is part of the id and marks where the argument goes.
inline constexpr std::string_view editorScopeApp = "editor.scope.app %@";
inline constexpr std::string_view editorScopeAppHint = "editor.scope.app.hint";
inline constexpr std::string_view editorScopeGlobal = "editor.scope.global";
inline constexpr std::string_view editorScopeGlobalHint = "editor.scope.global.hint";

/// The error keys a user-facing error may carry.
inline constexpr std::string_view errorKeys[] = {"error.generic", "storage.error.unavailable", "storage.error.query",
                                                 "storage.error.corruptRecord", "storage.error.migration"};

// Kept by hand: a key added above must be added here too, or code that walks this array will not
// see it. The error keys are not repeated here.
inline constexpr std::string_view all[] = {
    appName,          launchLoading,      launchFailedTitle,   actionRetry,         actionCancel,
    actionOK,         errorTitle,         quitConfirmTitle,    quitConfirmMessage,  quitConfirmQuit,
    footerOtherUser,     menuStatusOtherUser, trayTooltip,
    activityPending,  moreInfo,           enforcementPendingNotice, editorScopeApp, editorScopeAppHint,
    editorScopeGlobal, editorScopeGlobalHint,
};

}  // namespace harrowmet::ShellKeys
