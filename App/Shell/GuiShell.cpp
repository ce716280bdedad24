/*
 * Runs the graphical shell: a main window, a tray menu, alerts, the ask panel and deep links, held
 * together by GuiShell::State around a shared AppEnvironment. The constructor makes the window
 * before any services exist, and links wait in a queue. launchStateChanged() shows loading or
 * failure until a ready state reaches State::attach(), which builds the models, the page factory,
 * the tray and the observers. From then on changes go through scheduleUpdate(), which merges them
 * into one update() of the root model and the tray. releaseServices() takes all this down, users
 * before what they use, and the destructor runs it too.
 */
#include "Shell/GuiShell.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QSessionManager>
#include <QTimer>

#include "Application/DeepLinks/DeepLink.h"
#include "Application/DeepLinks/DeepLinkQueue.h"
#include "Application/DeepLinks/LiveProtectLinkServices.h"
#include "AIKit/Providers/CurlTransport.h"
#include "Application/DeepLinks/ProtectDeepLinkHandler.h"
#include "Application/DeepLinks/InterAppInvocation.h"
#include "Application/Services/Discovery/ProgramOrigins.h"
#include "Features/AIAssistant/AIAssistantAdapters.h"
#include "Features/AIAssistant/AIAssistantView.h"
#include "Features/AIAssistant/AIInsightSheetView.h"
#include "Features/Activity/ActivityFeedView.h"
#include "Features/Activity/AskPromptPresenter.h"
#include "Features/Activity/QtAskPanelHost.h"
#include "Features/Applications/List/ApplicationsListView.h"
#include "Features/Applications/QtFileChooser.h"
#include "Features/Overview/AboutView.h"
#include "Features/Overview/DiagnosticsView.h"
#include "Features/Overview/FeaturedAppsView.h"
#include "Features/Overview/OverviewView.h"
#include "Features/Overview/ServiceProtectionControl.h"
#include "AIKit/Providers/CurlTransport.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"
#include "Platform/Concurrency/RunOn.h"
#include "Features/Settings/QtRulesFileChooser.h"
#include "Features/Settings/SettingsView.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/CodeSigning/DpkgOwners.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Workspace/AppBundleInspector.h"
#include "Platform/Concurrency/TaskScope.h"
#include "UI/DeepLinks/DeepLinkAlerts.h"
#include "UI/DesignSystem/AIExplainButtonWidget.h"
#include "UI/DesignSystem/QtAlertPresenter.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Localization/ShellKeys.h"
#include "UI/Navigation/MainWindowView.h"
#include "UI/Navigation/NavigationRouter.h"
#include "UI/Navigation/RootView.h"
#include "UI/Navigation/RootViewModel.h"
#include "UI/Navigation/StatusMenuModel.h"
#include "UI/Navigation/SystemHelpAlert.h"
#include "UI/Navigation/UninstallAlerts.h"
#include "UI/Navigation/TrayMenuView.h"
#include "UI/PolicyEditors/QtEditorWindow.h"
#include "Shell/QtPolicyEditorPages.h"
#include "UI/PolicyPresentation/ProgramOriginText.h"

namespace harrowmet {
namespace {

// There are two ways back. A pause in effect is ended through the pauser and nothing else is done;
// with no pauser, or none paused, the filter is enabled first and the endpoint switch is set once
// that has finished. The shared pointer taken by value keeps the environment alive across the
// suspensions, even if the shell lets go of its own.
Task<void> resumeProtection(std::shared_ptr<AppEnvironment> environment) {
    if (environment->pauser && environment->pauser->isPaused()) {
        co_await environment->pauser->resume();
        co_return;
    }
    co_await environment->extensionManager->enableFilter(true);
    co_await environment->endpointSwitch->set(true);
}

/// Removes the protection, then tells the user what the removal achieved.
Task<void> uninstallProtection(std::shared_ptr<AppEnvironment> environment, std::function<void(UninstallReport)> done) {
    const UninstallReport report = co_await environment->uninstallProtection();
    done(report);
}

// The pauser is used without a test, so the caller has to check for it first, as choose() does.
// Holding the environment by value keeps that pauser alive until the pause is carried out.
Task<void> pauseProtection(std::shared_ptr<AppEnvironment> environment, std::optional<Duration> duration) {
    co_await environment->pauser->pause(duration);
}

/// Whether either service refuses this application (it answers another user): asked once at start.
Task<void> probeOwnership(std::shared_ptr<XPCSnapshotDistributor> filter, std::shared_ptr<XPCSnapshotDistributor> endpoint,
                          std::shared_ptr<bool> refused, std::function<void()> done) {
    const std::shared_ptr<XPCSnapshotDistributor> distributors[] = {std::move(filter), std::move(endpoint)};
    // The services are asked one after the other, not at once, and a missing distributor is
    // skipped.
    for (const auto& distributor : distributors) {
        if (!distributor) continue;
        const ServiceContact contact = co_await distributor->probeContact(std::chrono::seconds(1));
        // The flag is raised here but not lowered, so one refusal is enough and a good contact
        // with the second service does not undo it.
        if (contact.refusesThisApplication()) *refused = true;
    }
    // Called whether or not a service refused; the caller reads the result from the shared flag.
    done();
}

/// One GET of the featured-applications list, sent off the main thread.
Task<FeaturedAppsModel::Reply> fetchFeatured(Executor& background, std::string url, std::chrono::milliseconds timeout) {
    // The lambda owns its url because it runs later on another queue, and it makes its own
    // transport so that no connection state is shared between threads. The status and body are
    // returned as they came, which leaves judging them to the model. The executor is held by
    // reference and has to outlive the task; State passes its own webBackground.
    co_return co_await runOn(background, [url = std::move(url), timeout] {
        CurlTransport transport;
        HTTPRequest request;
        request.url = url;
        request.timeout = timeout;
        const HTTPResponse response = transport.send(request);
        return FeaturedAppsModel::Reply{response.status, response.body};
    });
}

Task<std::optional<std::int64_t>> countActivity(std::shared_ptr<ActivityRepository> activity) {
    try {
        co_return co_await activity->count(ActivityFilter::all());
    } catch (const TaskCancelled&) {
        // A cancellation has to travel on so that the task ends as cancelled. Any other failure
        // becomes an empty result, which a caller can tell apart from a count of zero.
        throw;
    } catch (...) {
        co_return std::nullopt;
    }
}

/// The arguments that are links of the application's own scheme (any case).
std::vector<std::string> deepLinksIn(const std::vector<std::string>& arguments) {
    std::vector<std::string> links;
    for (const std::string& argument : arguments) {
        // Ten characters are the scheme's nine letters and its colon. "HARROWMET:a" gives
        // "HARROWMET:", which is lowered and matches; a shorter argument gives a shorter prefix
        // and does not. Only this copy is lowered, and the link is passed on as it was received.
        std::string prefix = argument.substr(0, 10);
        for (char& c : prefix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (prefix == "harrowmet:") links.push_back(argument);
    }
    return links;
}

}  // namespace

// What the shell holds from construction to its end. Members are destroyed from last to first, so
// the clock and the alerts, declared near the top, outlive the screens and models that refer to
// them, and tasks, declared last, goes before the queues and objects its coroutines use. A new
// member has to be placed with that in mind.
struct GuiShell::State {
    MainLoop& loop;
    Options options;
    /// The screens' clock (count-down, arming of the ask panel, search debounce); it goes last.
    SystemClock clock;
    QtAlertPresenter alerts{nullptr};
    std::unique_ptr<MainWindowView> window;
    QuitConfirmation quit;
    /// Set when a service refused this application at start; the hook below reads it.
    std::shared_ptr<bool> refusedByService = std::make_shared<bool>(false);
    // Captures the shared flag and not the State, so a copy of the check does not depend on the
    // shell's lifetime. refusedByService has to be declared above it, since this initialiser
    // copies it.
    std::function<bool()> belongsToAnotherUser = [flag = refusedByService] { return *flag; };

    // Once the services are ready.
    std::shared_ptr<AppEnvironment> environment;
    NavigationRouter router;
    std::unique_ptr<RootViewModel> rootModel;
    PolicyEditorContext editors;
    /// The assistant as the other screens use it; their AI buttons show while it is switched on.
    std::unique_ptr<ServiceAIAssistantAccess> ai;
    std::unique_ptr<AccessAskAssistant> askAI;
    std::unique_ptr<AccessActivityAssistant> activityAI;
    /// The applications screens: listing installed programs happens off the main thread.
    SerialQueue applicationsBackground{"gui-applications"};
    /// Where the programs the screens name come from, looked up on that queue and kept for the
    /// window's life (the applications, the activity and the asks share what was learnt).
    std::shared_ptr<ProgramOrigins> programOrigins;
    QtFileChooser fileChooser;
    /// The overview's and the diagnostics page's way to the protection services; outlives the pages.
    std::unique_ptr<ServiceProtectionControl> protection;
    /// The featured page's web request.
    SerialQueue webBackground{"gui-featured"};
    /// The settings page's: the save and open dialogs of rules files, the bridge as the page reads
    /// it, and the autostart entry (none in in-memory mode: it is never registered then).
    QtRulesFileChooser rulesChooser;
    std::unique_ptr<LiveProxyBridgeControls> proxyControls;
    std::shared_ptr<LoginItemService> loginItem;
    std::unique_ptr<TrayMenuView> tray;
    std::unique_ptr<AskPromptPresenter> askPresenter;
    /// After every change of the ask queue.
    Signal<> asksChanged;
    std::vector<Subscription> subscriptions;
    // Receiver of the posted update and of the session signal. When it is destroyed Qt drops both,
    // so neither lambda can run on a State that is gone.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    bool isUpdateScheduled = false;
    /// Links wait here until the services are ready; then each is parsed and carried out.
    DeepLinkQueue deepLinks;
    std::unique_ptr<LiveProtectLinkServices> protectServices;
    std::unique_ptr<ProtectDeepLinkHandler> protectHandler;
    /// Where the reports to the web service are sent from: never the main thread.
    SerialQueue reports{"app-reports"};
    std::shared_ptr<HTTPTransport> reportTransport;
    TaskScope tasks;

    State(MainLoop& loop, Options options) : loop(loop), options(std::move(options)) {}

    void showWindow() {
        window->show();
        // Only the minimised bit is cleared, so a window that was maximised before comes back
        // maximised.
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->raise();
        window->activateWindow();
    }

    void show(FeatureDestination destination) {
        showWindow();
        router.show(destination);
    }

    // Takes a fresh snapshot of what the status display depends on. The environment has to be set,
    // which update() tests before calling; without a pauser the resume date stays empty.
    ProtectionInputs protectionInputs() const {
        ProtectionInputs inputs;
        const ExtensionManager& manager = *environment->extensionManager;
        inputs.filter = manager.status(ExtensionKind::networkFilter);
        inputs.endpointOn = manager.isEndpointProtectionActive();
        inputs.belongsToAnotherUser = belongsToAnotherUser();
        inputs.isRemovingProtection = manager.isRemovingProtection();
        inputs.pendingAsks = environment->askCenter->queue().size();
        inputs.hasPauser = environment->pauser != nullptr;
        if (environment->pauser) inputs.automaticResumeDate = environment->pauser->automaticResumeDate();
        return inputs;
    }

    void scheduleUpdate() {
        // Several observers can fire in one turn of the event loop. The first posts a zero-delay
        // timer and the others return here, so five changes in a row cost one update(), which runs
        // after the observers' calls have returned.
        if (isUpdateScheduled) return;
        isUpdateScheduled = true;
        QTimer::singleShot(0, context.get(), [this] { update(); });
    }

    void update() {
        // Lowered before the work starts, so a change that arrives during the update schedules
        // another one, and the early return below cannot leave the flag stuck.
        isUpdateScheduled = false;
        // A timer posted earlier can still fire after releaseServices(), when the environment, the
        // root model and the tray are gone.
        if (!environment) return;
        const ProtectionInputs inputs = protectionInputs();
        rootModel->setProtection(inputs);
        rootModel->setErrors(environment->policyStore->lastError(), environment->registry->lastError());
        const auto formatTime = [](Date date) {
            // Date counts in seconds and Qt in milliseconds, so 1.5 becomes 1500. Only the time of
            // day is shown, in local time and the locale's short form.
            const QDateTime time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.secondsSince1970 * 1000));
            return QLocale().toString(time.time(), QLocale::ShortFormat).toStdString();
        };
        tray->render(statusMenu(inputs, environment->updater != nullptr, formatTime));
    }

    // Carries out an entry of the tray menu. Work that takes time is spawned on the main loop's
    // executor through tasks, so the menu returns at once and releaseServices() can cancel what is
    // still running.
    void choose(const MenuItem& item) {
        switch (item.action) {
            case MenuAction::none: break;
            case MenuAction::showActivity: show(FeatureDestination::activity); break;
            case MenuAction::showApplications: show(FeatureDestination::applications); break;
            case MenuAction::showGlobalControl: show(FeatureDestination::globalControl); break;
            case MenuAction::showSettings: show(FeatureDestination::settings); break;
            case MenuAction::pauseTimed:
                if (environment->pauser) {
                    // A count below one gives an empty duration and not a pause of zero minutes: 0
                    // becomes nullopt, 15 becomes fifteen minutes.
                    const std::optional<Duration> duration =
                        item.minutes < 1 ? std::nullopt : std::optional<Duration>(std::chrono::minutes(item.minutes));
                    tasks.spawn(loop.executor(), pauseProtection(environment, duration));
                }
                break;
            case MenuAction::resumeProtection: tasks.spawn(loop.executor(), resumeProtection(environment)); break;
            case MenuAction::checkForUpdates:
                showWindow();
                if (environment->updater) environment->updater->checkForUpdates();
                break;
            case MenuAction::uninstall: confirmUninstall(); break;
            case MenuAction::quit: requestQuit(QuitReason::user); break;
        }
    }

    void requestQuit(QuitReason reason) {
        // After releaseServices() there is no window and nothing left to protect with a question,
        // so the loop stops directly.
        if (!window) {
            loop.stop();
            return;
        }
        // The decision is left to quit, which remembers an open question: cancel leaves everything
        // as it is, terminateNow skips the alert, and askFirst goes on to it below.
        switch (quit.request(reason)) {
            case QuitConfirmation::Answer::cancel: return;
            case QuitConfirmation::Answer::terminateNow: loop.stop(); return;
            case QuitConfirmation::Answer::askFirst: break;
        }
        if (window->isVisible()) showWindow();
        // A hidden window is of no use as a parent, so the alert stands alone while the shell
        // lives in the tray. confirmUninstall() and showSystemHelp() choose the parent in the same
        // way.
        alerts.setParent(window->isVisible() ? window.get() : nullptr);
        AlertRequest request{LocalizedText(std::string(ShellKeys::quitConfirmTitle)),
                             LocalizedText(std::string(ShellKeys::quitConfirmMessage)),
                             {AlertRequest::Button{LocalizedText(std::string(ShellKeys::quitConfirmQuit)), false, false},
                              AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionCancel)), true, false}}};
        alerts.present(std::move(request), [this](std::size_t button) {
            // Button 0 is the quit button, first in the list above, so reordering the buttons
            // would change what this answers. The result is reported to quit for either button, so
            // that it knows the question is over, and the loop stops only on its word.
            if (quit.confirmationEnded(button == 0) == QuitConfirmation::Answer::terminateNow) loop.stop();
        });
    }

    /// Asks first; only the destructive button removes the protection, and its outcome follows in a
    /// second alert whatever the steps reported.
    void confirmUninstall() {
        if (window->isVisible()) showWindow();
        alerts.setParent(window->isVisible() ? window.get() : nullptr);
        alerts.present(uninstallConfirmationAlert(), [this](std::size_t button) {
            // The environment is tested again because it may have been released while the alert
            // stood open.
            if (button != uninstallConfirmButton || !environment) return;
            tasks.spawn(loop.executor(), uninstallProtection(environment, [this](UninstallReport report) {
                // This runs when the removal has finished. The window may have been hidden or
                // destroyed in the meantime, so the parent is chosen anew.
                alerts.setParent(window && window->isVisible() ? window.get() : nullptr);
                alerts.present(uninstallOutcomeAlert(report), [](std::size_t) {});
            }));
        });
    }

    /// Where another system would open a pane of its settings: the step to take on this one.
    void showSystemHelp(const SystemHelp& help) {
        alerts.setParent(window && window->isVisible() ? window.get() : nullptr);
        alerts.present(systemHelpAlert(help), [](std::size_t) {});
    }

    void confirmProtectLink(ProtectConfirmation request, std::function<void(bool)> done) {
        showWindow();
        alerts.setParent(window.get());
        // Only the agreeing button passes true to done; any other index passes false.
        alerts.present(protectConfirmationAlert(request), [done = std::move(done)](std::size_t button) {
            done(button == protectConfirmationAgreeButton);
        });
    }

    void presentProtectOutcome(const std::optional<AppIdentity>& app, ProtectAction action, ProtectOutcome outcome,
                               const std::string& name) {
        // An outcome that names an application opens that application, and one without opens the
        // overview. The page comes first so that the alert lies over what it speaks of. For some
        // outcomes there is no alert, and the page alone is the answer.
        if (app) {
            showWindow();
            router.show(*app);
        } else {
            show(FeatureDestination::overview);
        }
        if (auto alert = protectOutcomeAlert(action, outcome, name)) {
            alerts.setParent(window.get());
            alerts.present(std::move(*alert), [](std::size_t) {});
        }
    }

    void attachDeepLinks() {
        // The order matters. The handler refers to the services, so they are made first, and the
        // queue gets its handler last because links may already be waiting in it.
        protectServices = std::make_unique<LiveProtectLinkServices>(
            environment->policyStore, environment->exclusions, environment->discovery, loop.executor(),
            [this](ProtectConfirmation request, std::function<void(bool)> done) {
                confirmProtectLink(std::move(request), std::move(done));
            },
            [this](std::optional<AppIdentity> app, ProtectAction action, ProtectOutcome outcome, std::string name) {
                presentProtectOutcome(app, action, outcome, name);
            });
        // Reports of applied links, only where the build names the web service's host.
        if (InterAppInvocation::endpoint()) {
            reportTransport = std::make_shared<CurlTransport>();
            protectServices->setReporter([this](std::string source, ProtectAction action) {
                InterAppInvocation::reportInbound(std::move(source), action, reportTransport, reports);
            });
        }
        protectHandler = std::make_unique<ProtectDeepLinkHandler>(*protectServices, clock);
        deepLinks.install([this](const std::string& url) {
            DeepLinkParse parsed = parseDeepLinkExplained(url);
            if (!parsed.link) {
                Log::app().notice("Ignoring unrecognised deep link");
                // Dropped without a word, the sender's request would look carried out.
                showWindow();
                alerts.setParent(window.get());
                alerts.present(deepLinkRefusalAlert(parsed.refusal), [](std::size_t) {});
                return;
            }
            // protectHandler is tested because releaseServices() resets it while the queue, and
            // this function in it, remain until State ends.
            if (protectHandler) protectHandler->handle(std::move(*parsed.link));
        });
    }

    void attachAssistant() {
        // Made first, since the activity and editor assistants and the buttons below refer to it.
        // releaseServices() drops it after them for the same reason.
        ai = std::make_unique<ServiceAIAssistantAccess>(*environment->aiStore, *environment->aiService);
        // The sheet opens over the window the question came from; it closes itself and goes.
        ai->presentSheet = [this](AIContext context, std::string titleKey) {
            QWidget* parent = QApplication::activeWindow() ? QApplication::activeWindow() : window.get();
            auto* sheet = new AIInsightSheetView(*environment->aiService, *environment->aiStore, std::move(context),
                                                 std::move(titleKey), loop.executor(), {}, &router, parent);
            sheet->open();
        };
        askAI = std::make_unique<AccessAskAssistant>(*environment->aiStore, *environment->aiService);
        activityAI = std::make_unique<AccessActivityAssistant>(*ai);
        editors.assistant = std::make_shared<AccessEditorAssistant>(*ai);
        editors.assistantButton = [this](const AssistantTopic& topic, QWidget* parent) -> QWidget* {
            // The inner lambda takes the pointer and a copy of the topic, because the topic
            // reference ends with this call while the button lives on. The context is built only
            // when the button asks for it.
            ServiceAIAssistantAccess* access = ai.get();
            return new AIExplainButton(
                *access, [access, topic] { return topicContext(*access, topic); }, topic.titleKey, topic.labelKey,
                false, parent);
        };
    }

    QWidget* makeApplicationsPage() {
        ApplicationsServices services{*environment->registry, *environment->policyStore, loop.executor(),
                                      applicationsBackground,
                                      std::make_shared<AppBundleInspector>(AppBundleInspector::Environment::current(),
                                                                           CodeSigningReader::system())};
        // These are plain pointers into the environment, so the page must not outlive it;
        // releaseServices() destroys the window long before it lets the environment go.
        services.discovery = environment->discovery.get();
        services.exclusions = environment->exclusions.get();
        services.activityStore = environment->activityStore.get();
        services.assistant = std::make_shared<AccessApplicationsAssistant>(*ai);
        services.origin = programOriginLookup(programOrigins);
        services.proxy = proxyExposureHook(environment->proxyCoverage);
        // The state is read at each call and not fixed when the page is made. The plain pointer
        // keeps the page from holding the environment alive.
        services.isEndpointPending = [env = environment.get()] { return !env->extensionManager->isEndpointProtectionActive(); };
        fileChooser.setParent(window.get());
        auto* page = new ApplicationsListView(std::move(services), alerts, fileChooser);
        // An editor opens as a window of its own beside the main window; closing it ends it.
        page->setOpenEditor([this](AppSection section, const AppIdentity& app) {
            // Network and file sections have editors of their own; any other section ends at the
            // lock editor.
            const AppPolicyEditor kind = section == AppSection::network ? AppPolicyEditor::network
                                         : section == AppSection::file  ? AppPolicyEditor::files
                                                                        : AppPolicyEditor::lock;
            showEditorWindow(makeAppPolicyEditor(editors, kind, app, window.get()), window.get());
        });
        return page;
    }

    QWidget* makeOverviewPage() {
        OverviewServices services{*environment->policyStore, *environment->registry, *protection, loop.executor()};
        services.discovery = environment->discovery.get();
        services.proxy = environment->proxyCoverage.get();
        services.exclusions = environment->exclusions.get();
        services.enforcementSettings = environment->enforcementSettings;
        services.assistant = ai.get();
        // None in in-memory mode: the application then never starts at login.
        services.launchesAtLogin = [item = environment->managesLocalProxyConfig() ? loginItem : nullptr] {
            return item && item->status() == LoginItemStatus::enabled;
        };
        auto* page = new OverviewView(std::move(services));
        // The page does not hold the router. It asks through these three callbacks, one for each
        // kind of target the router can show.
        page->model().navigate = [this](FeatureDestination destination) { router.show(destination); };
        page->model().navigateGlobal = [this](PolicySection section) { router.show(section); };
        page->model().navigateSettings = [this](SettingsAnchor anchor) { router.show(anchor); };
        return page;
    }

    QWidget* makeDiagnosticsPage() {
        const StorageStack& storage = environment->storage;
        // The pointer is null both without a database and with one that has no file, and the page
        // then shows ":memory:" in place of a path.
        const std::filesystem::path* file = storage.database ? storage.database->location().filePath() : nullptr;
        DiagnosticsServices services{*protection, *environment->policyStore, *environment->registry, loop.executor()};
        // A Linux path is a string of bytes that need not be UTF-8, so it is made valid before it
        // is used as text.
        services.databasePath = file ? logging_detail::validUtf8(file->string()) : std::string(":memory:");
        // Captures the repository itself, so a count still in progress keeps what it reads alive,
        // whatever happens to the page.
        services.countActivity = [activity = storage.activity] { return countActivity(activity); };
        services.version = BuildInfo::current().version;
        services.system = currentSystemDescription();
        services.translate = [](const LocalizedText& text) { return localized(text).toStdString(); };
        services.assistant = ai.get();
        return new DiagnosticsView(std::move(services));
    }

    QWidget* makeFeaturedPage() {
        // Nothing is fetched in the in-memory run.
        std::string base = environment->managesLocalProxyConfig() ? configuredFeaturedServiceBase() : std::string();
        auto model = std::make_unique<FeaturedAppsModel>(
            loop.executor(), std::move(base),
            [this](std::string url, std::chrono::milliseconds timeout) {
                return fetchFeatured(webBackground, std::move(url), timeout);
            },
            findDesktopEntry);
        return new FeaturedAppsView(std::move(model));
    }

    QWidget* makeAboutPage() {
        // The first of the user's preferred interface languages is taken, and an empty list gives
        // "en". The diagnostics page is passed as a function, so it is built only when asked for.
        const QString language = QLocale().uiLanguages().value(0, QStringLiteral("en"));
        return new AboutView(BuildInfo::current(), language.toStdString(), [this] { return makeDiagnosticsPage(); });
    }

    QWidget* makeSettingsPage() {
        SettingsServices services{environment->storage.settings, loop.executor(),
                                  environment->managesLocalProxyConfig() ? loginItem : nullptr};
        rulesChooser.setParent(window.get());
        services.files = &rulesChooser;
        services.policyStore = environment->policyStore.get();
        services.registry = environment->registry.get();
        services.exclusions = environment->exclusions.get();
        services.notifier = environment->blockNotifier.get();
        // Made on the first visit and kept, because the page gets a plain pointer to it. It refers
        // to the environment's bridge and monitor, so it has to be dropped before the environment.
        if (!proxyControls)
            proxyControls = std::make_unique<LiveProxyBridgeControls>(*environment->proxyBridge, *environment->proxyMonitor,
                                                                      loop.executor());
        services.proxy = proxyControls.get();
        services.router = &router;
        // The import's review by the assistant, while it is switched on when the page is made.
        if (ai && ai->isAvailable())
            services.reviewImport = [this](std::string changeSummary) {
                ai->explain(ai->importReviewContext(changeSummary), "settings.rules.import.review");
            };
        return new SettingsView(std::move(services), alerts);
    }

    // Builds what needs the services, each part after those it uses. The root is shown only once
    // its page factory is set, because it may ask for a page at once. The tray precedes the
    // observers and the first update(), which renders into it untested. Deep links come last, so
    // that a waiting link finds the window, the router and the alerts in place.
    void attach(std::shared_ptr<AppEnvironment> ready) {
        if (environment) return;  // once per process, even when the launch becomes ready again
        environment = std::move(ready);
        auto registry = environment->registry;
        rootModel = std::make_unique<RootViewModel>(
            router, [registry](const AppIdentity& app) { return registry->record(app).has_value(); },
            [env = environment.get()] {
                env->policyStore->clearLastError();
                env->registry->setLastError(std::nullopt);
            });
        // The lambda looks up the hook at each call and does not copy it, so a check put in later
        // through setBelongsToAnotherUser() takes effect here too.
        protection = std::make_unique<ServiceProtectionControl>(
            environment->extensionManager, environment->endpointSwitch, environment->xpcDistributor,
            environment->endpointDistributor, loop.executor(), [this] { return belongsToAnotherUser(); });
        programOrigins = std::make_shared<ProgramOrigins>(
            loop.executor(), applicationsBackground,
            [](const std::set<std::string>& paths) { return DpkgOwners::find(paths); });
        auto* root = new RootView(*rootModel, alerts);
        // Has to precede attachAssistant(), which fills in the assistant fields of this context;
        // assigned afterwards, it would wipe them.
        editors = makePolicyEditorContext(*environment, loop.executor(), window.get());
        attachAssistant();
        root->setPageFactory([this](FeatureDestination destination, const RootViewModel::Detail& detail) -> QWidget* {
            switch (destination) {
                case FeatureDestination::globalControl: {
                    // The detail can hold something other than a section. get_if is null then, and
                    // the page opens without a chosen section.
                    const auto* section = std::get_if<PolicySection>(&detail);
                    return makeGlobalControlPage(editors, section ? std::optional(*section) : std::nullopt);
                }
                case FeatureDestination::applications: return makeApplicationsPage();
                case FeatureDestination::settings: return makeSettingsPage();
                case FeatureDestination::activity:
                    return new ActivityFeedView(ActivityPageServices{
                        .store = *environment->activityStore,
                        .registry = *environment->registry,
                        .policyStore = *environment->policyStore,
                        .discovery = environment->discovery.get(),
                        .askCenter = environment->askCenter.get(),
                        .exclusions = environment->exclusions.get(),
                        .asksChanged = &asksChanged,
                        .alerts = &alerts,
                        .mainExecutor = loop.executor(),
                        .clock = clock,
                        // The page is built anew each time it is shown: it follows the switch from then on.
                        .assistant = ai->isAvailable() ? activityAI.get() : nullptr,
                        .origins = programOriginLookup(programOrigins),
                    });
                case FeatureDestination::aiAssistant:
                    return new AIAssistantView(*environment->aiStore, *environment->aiService, environment->aiAudit.get(),
                                               loop.executor(), &alerts, &router);
                case FeatureDestination::overview: return makeOverviewPage();
                case FeatureDestination::featuredApps: return makeFeaturedPage();
                case FeatureDestination::about: return makeAboutPage();
            }
            // Reached only for a value outside the cases above; the root still gets a widget and
            // not null.
            return new QWidget;
        });
        window->showRoot(root);
        tray = std::make_unique<TrayMenuView>([this](const MenuItem& item) { choose(item); },
                                              [this] { show(FeatureDestination::overview); });

        ExtensionManager& manager = *environment->extensionManager;
        // The lambda is generic because the observed values differ in type. The value itself is
        // ignored, since update() reads everything afresh.
        const auto changed = [this](const auto&) { scheduleUpdate(); };
        subscriptions.push_back(manager.statuses.observe(changed));
        subscriptions.push_back(manager.endpointClientState.observe(changed));
        subscriptions.push_back(manager.isEndpointEnforcementEnabled.observe(changed));
        subscriptions.push_back(manager.deactivationsInFlight.observe(changed));
        subscriptions.push_back(environment->policyStore->observeLastError(changed));
        subscriptions.push_back(environment->registry->observeLastError(changed));
        if (environment->pauser) subscriptions.push_back(environment->pauser->observePausedUntil(changed));
        // The endpoint service cannot watch files: there is no settings pane to open, only the step to take.
        manager.onEndpointNeedsFullDiskAccess = [this] { showSystemHelp(SystemSettingsLinks::fullDiskAccess()); };
        // The ask panel follows the queue from now on; the shell's own hook comes after it.
        Executor& main = loop.executor();
        askPresenter = std::make_unique<AskPromptPresenter>(
            *environment->askCenter, environment->registry.get(), QDir::homePath().toStdString(), main, clock,
            [&main](AskPromptModel& model) { return std::make_unique<QtAskPanelHost>(model, main); });
        // The assistant and the origins are set before start(), so a panel opened for an ask that
        // is already pending has them.
        askPresenter->ai = askAI.get();
        askPresenter->origins = programOriginLookup(programOrigins);
        askPresenter->start();
        // The hook holds a single function, so the one already installed is moved out and called
        // first in the new one. Assigning without this would silently cut off whoever had set it.
        auto previous = std::move(environment->askCenter->queueDidChange);
        environment->askCenter->queueDidChange = [this, previous = std::move(previous)] {
            if (previous) previous();
            asksChanged.emit();
            scheduleUpdate();
        };
        // Fills the root model and the tray at once, without waiting for a first change.
        update();
        // The in-memory run is not probed. Elsewhere the answer arrives later: the screens start
        // with the flag unraised, and the callback has the status display and the protection
        // control read it again.
        if (environment->managesLocalProxyConfig())
            tasks.spawn(loop.executor(), probeOwnership(environment->xpcDistributor, environment->endpointDistributor,
                                                        refusedByService, [this] {
                                                            scheduleUpdate();
                                                            if (protection) protection->ownershipChanged();
                                                        }));

        // Start-up presence: a visible window stays; a login-item launch stays in the tray; any other
        // launch opens the window on the overview.
        const bool windowVisible = window->isVisible() && !window->isMinimized();
        Log::app().notice(std::string("Launch: window=") + (windowVisible ? "true" : "false") +
                          " loginItem=" + (options.autostart ? "true" : "false") +
                          " pendingLinks=" + (options.links.empty() ? "false" : "true"));
        if (!windowVisible && !options.autostart) show(FeatureDestination::overview);
        attachDeepLinks();
    }
};

GuiShell::GuiShell(MainLoop& loop, Options options) : state_(std::make_unique<State>(loop, std::move(options))) {
    // By default Qt ends the application when its last window closes. The shell has to go on in
    // the tray and leaves through requestQuit().
    QApplication::setQuitOnLastWindowClosed(false);
    state_->window = std::make_unique<MainWindowView>();
    state_->alerts.setParent(state_->window.get());
    // On an autostart the window exists but stays hidden, so it is there for loading and failure
    // messages and for a later request to show it.
    if (!state_->options.autostart) state_->window->show();
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, state_->context.get(), [this](QSessionManager&) {
        Log::app().notice("The session is ending");
        requestQuit(QuitReason::sessionEnd);
    });
    if (!state_->options.links.empty()) {
        Log::app().notice("Deep link received (" + std::to_string(state_->options.links.size()) +
                          "); handler ready: false");
        // No handler is installed at this point, so the links are kept until attachDeepLinks()
        // runs.
        state_->deepLinks.deliver(state_->options.links);
    }
}

GuiShell::~GuiShell() {
    if (state_) releaseServices();
}

void GuiShell::launchStateChanged(const LaunchCoordinator::State& state, std::function<void()> retry) {
    using Case = LaunchCoordinator::State::Case;
    // The launch may still report a state after releaseServices() has destroyed the window.
    if (!state_->window) return;
    switch (state.kind()) {
        case Case::loading:
            // Once the environment is attached the pages are on screen, and a repeated launch must
            // not cover them with the loading view.
            if (!state_->environment) state_->window->showLoading();
            break;
        // The error is dereferenced without a test, so a failed state has to carry one. The window
        // receives retry and with it the means to start again.
        case Case::failed: state_->window->showFailure(*state.error(), std::move(retry)); break;
        case Case::ready: state_->attach(state.environment()); break;
    }
}

void GuiShell::handleRequest(const SingleInstance::Request& request) {
    // Ends up true only for a list that is not empty and holds nothing but --autostart. An empty
    // list gives false and shows the window, {"--autostart"} gives true and leaves it alone, and
    // --autostart together with a link gives false.
    bool onlyAutostart = !request.arguments.empty();
    for (const std::string& argument : request.arguments)
        if (argument != "--autostart") onlyAutostart = false;
    const std::vector<std::string> links = deepLinksIn(request.arguments);
    if (!links.empty()) {
        Log::app().notice("Deep link received (" + std::to_string(links.size()) + "); handler ready: " +
                          (state_->deepLinks.isHandlerInstalled() ? "true" : "false"));
        state_->deepLinks.deliver(links);
    }
    if (onlyAutostart || !state_->window) return;
    // Before attach() the window is just shown; with the services there it is also restored,
    // raised and activated.
    if (state_->environment) state_->showWindow();
    else state_->window->show();
}

void GuiShell::releaseServices() {
    State& s = *state_;
    // Running tasks are cancelled before anything they use is dropped. The whole function may run
    // twice, since resetting or clearing an empty member does nothing and the environment is
    // tested.
    s.tasks.cancelAll();
    s.protectHandler.reset();
    s.protectServices.reset();
    s.subscriptions.clear();
    if (s.environment) {
        // Both hooks capture the State but live in the environment, which others may still hold,
        // so they are emptied here and not left to the environment's end.
        s.environment->askCenter->queueDidChange = nullptr;
        s.environment->extensionManager->onEndpointNeedsFullDiskAccess = nullptr;
    }
    // The presenter has a plain pointer to askAI and a reference to the ask center, so it goes
    // before both.
    s.askPresenter.reset();
    s.tray.reset();
    // Also reached a second time from the destructor, after the window went.
    if (s.window) s.window->hide();
    // The pages in the window refer to the root model, the assistant, the protection control and
    // the environment, so the window goes before all of them.
    s.window.reset();
    s.rootModel.reset();
    // An empty context drops the editors' assistant and button factory, which refer to ai, before
    // ai itself is reset below.
    s.editors = PolicyEditorContext();
    s.activityAI.reset();
    s.askAI.reset();
    s.ai.reset();
    s.protection.reset();
    s.proxyControls.reset();
    // Gives up the shell's share after everything that borrowed from it; a coroutine holding its
    // own share can still keep the environment alive a little longer.
    s.environment.reset();
}

void GuiShell::requestQuit(QuitReason reason) { state_->requestQuit(reason); }

void GuiShell::setLoginItem(std::shared_ptr<LoginItemService> loginItem) { state_->loginItem = std::move(loginItem); }

void GuiShell::setBelongsToAnotherUser(std::function<bool()> check) {
    // An empty function brings back the default check on the probe's flag, so the hook can be
    // called without testing it first.
    state_->belongsToAnotherUser = check ? std::move(check) : [flag = state_->refusedByService] { return *flag; };
    // Before attach() there is nothing to refresh, and attach() runs update() itself with the hook
    // that is set by then.
    if (state_->environment) state_->scheduleUpdate();
    if (state_->protection) state_->protection->ownershipChanged();
}

}  // namespace harrowmet
