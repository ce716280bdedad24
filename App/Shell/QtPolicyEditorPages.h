#pragma once

#include <optional>

#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Presets/PolicySection.h"
#include "UI/PolicyEditors/EditorContext.h"

class QWidget;

namespace harrowmet {

class AppEnvironment;

// The ways into the policy editors for the rest of the window.
//
// An application's editors, e.g. from the application detail page:
//
//     PolicyEditorContext editors = makePolicyEditorContext(*environment, loop.executor(), window);
//     QWidget* page = makeAppPolicyEditor(editors, AppPolicyEditor::network, identity, parent);
//
// The page is an ordinary widget (embed it or push it on a stack); it follows the policy store by
// itself and stays valid while the environment lives.

/// The editors that exist for one application.
enum class AppPolicyEditor { network, files, lock };

/// The context of the running application: its policy store, registry, home folder and the
/// extension manager's pending state; the desktop's folder dialog and message boxes over `window`.
PolicyEditorContext makePolicyEditorContext(AppEnvironment& environment, Executor& main, QWidget* window);

/// One editor of one application.
QWidget* makeAppPolicyEditor(const PolicyEditorContext& context, AppPolicyEditor editor, const AppIdentity& app,
                             QWidget* parent = nullptr);

/// The page of the global defaults destination, opened on `section` when the router asked for one.
QWidget* makeGlobalControlPage(const PolicyEditorContext& context, std::optional<PolicySection> section,
                               QWidget* parent = nullptr);

}  // namespace harrowmet
