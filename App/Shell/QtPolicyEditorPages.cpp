/*
 * Makes the policy editors' pages and the context they work from. The context ties the editors to
 * the running services through pointers and small callbacks, and a page function hands it on to
 * the view it creates. An application's editor gets a copy whose dialogs belong to that page,
 * while the global page uses the context as given.
 */
#include "Shell/QtPolicyEditorPages.h"

#include <QPointer>

#include "Application/Launch/AppEnvironment.h"
#include "Features/Applications/Files/FilePolicyEditorView.h"
#include "Features/Applications/Lock/ForcedPolicyView.h"
#include "Features/Applications/Network/NetworkPolicyEditorView.h"
#include "Features/GlobalControl/GlobalControlView.h"
#include "UI/DesignSystem/QtAlertPresenter.h"
#include "UI/PolicyEditors/QtFolderChooser.h"

namespace harrowmet {

PolicyEditorContext makePolicyEditorContext(AppEnvironment& environment, Executor& main, QWidget* window) {
    PolicyEditorContext context;
    // Held by plain pointer, like the executor below: the context keeps neither alive, so both
    // must outlive its use.
    context.store = environment.policyStore.get();
    context.main = &main;
    context.now = [] { return Date::now(); };
    // Weak, because copies of the context live on in pages and must not keep the registry alive.
    // Each callback locks it anew and, once it is gone, answers with zero, no name or an empty
    // icon name.
    std::weak_ptr<ApplicationRegistry> registry = environment.registry;
    context.registeredAppCount = [registry] {
        const auto r = registry.lock();
        return r ? r->records().size() : std::size_t{0};
    };
    context.displayName = [registry](const AppIdentity& app) -> std::optional<std::string> {
        const auto r = registry.lock();
        if (!r) return std::nullopt;
        const std::optional<AppRecord> record = r->record(app);
        // An unknown application and a record without a display name both give no value.
        return record ? record->displayName : std::nullopt;
    };
    context.iconName = [registry](const AppIdentity& app) -> std::string {
        const auto r = registry.lock();
        if (!r) return {};
        const std::optional<AppRecord> record = r->record(app);
        return record ? r->icon(*record) : std::string();
    };
    context.homeDirectory = environment.presets.fileTemplates().homeDirectory().string();
    std::weak_ptr<ExtensionManager> manager = environment.extensionManager;
    context.isEnforcementPending = [manager] {
        const auto m = manager.lock();
        // Once the manager is gone nothing counts as pending.
        return m && m->isEndpointProtectionKnownInactive();
    };
    context.folderChooser = std::make_shared<QtFolderChooser>(window);
    context.alerts = std::make_shared<QtAlertPresenter>(window);
    return context;
}

QWidget* makeAppPolicyEditor(const PolicyEditorContext& context, AppPolicyEditor editor, const AppIdentity& app,
                             QWidget* parent) {
    // Its folder dialogs and questions open over the editor itself: over the main window they would
    // raise that window above the editor the person is working in.
    // (Stand-ins a test gave stay as they are.)
    PolicyEditorContext own = context;
    // Kept under their concrete types because `setParent` is called on them below; both stay null
    // when the context's own objects are left in place.
    std::shared_ptr<QtFolderChooser> chooser;
    std::shared_ptr<QtAlertPresenter> alerts;
    if (dynamic_cast<QtFolderChooser*>(context.folderChooser.get()))
        own.folderChooser = chooser = std::make_shared<QtFolderChooser>(parent);
    if (dynamic_cast<QtAlertPresenter*>(context.alerts.get()))
        own.alerts = alerts = std::make_shared<QtAlertPresenter>(parent);
    QWidget* page = nullptr;
    switch (editor) {
        case AppPolicyEditor::network: page = new NetworkPolicyEditorView(own, PolicyEditorScope::app(app), parent); break;
        case AppPolicyEditor::files: page = new FilePolicyEditorView(own, PolicyEditorScope::app(app), parent); break;
        case AppPolicyEditor::lock: page = new ForcedPolicyView(own, app, parent); break;
    }
    // The view needs its context before it exists, so the dialogs start on `parent` and move to
    // the page here. The pointers are shared, so the objects already handed over in `own` change
    // with them.
    if (chooser) chooser->setParent(page);
    if (alerts) alerts->setParent(page);
    return page;
}

// Dialogs opened from here stay over the window the context was made for.
QWidget* makeGlobalControlPage(const PolicyEditorContext& context, std::optional<PolicySection> section, QWidget* parent) {
    return new GlobalControlView(context, section, parent);
}

}  // namespace harrowmet
