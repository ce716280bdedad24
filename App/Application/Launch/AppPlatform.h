#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <string>

#include "AIKit/Providers/HTTPTransport.h"
#include "Platform/CodeSigning/ExecutableIdentity.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/LoginItems/LoginItemService.h"
#include "Platform/Notifications/NotificationPresenter.h"
#include "Platform/SystemExtensions/SystemExtensionRequest.h"
#include "Platform/Workspace/AppBundleInspector.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"

namespace harrowmet {

/// What the application's services need of the machine: where work runs, time, the services' sockets
/// and how their peers are checked, code identities, desktop entries, the root helper and the login
/// item. The program fills it with the real ones; tests with fakes and private folders. Everything
/// referenced must outlive the environment built on it.
struct AppPlatform {
    /// The main thread: every service belongs to it.
    Executor& main;
    Clock& clock;
    /// Work kept off the main thread: the registry's classification and the activity prune loop.
    Executor& background;
    /// Serial queues of the newest in-process snapshot and of each service's distributor.
    Executor& inProcessDistribution;
    Executor& filterDistribution;
    Executor& endpointDistribution;

    /// Where the services' sockets are.
    std::string socketFolder = std::string(IPCConstants::socketDirectory);
    /// Checks the network and the endpoint service before any call is made on a connection.
    std::shared_ptr<XPCPeerVerifying> filterVerifier;
    std::shared_ptr<XPCPeerVerifying> endpointVerifier;

    /// The code identity of programs (the product's own code among them).
    std::shared_ptr<ExecutableIdentitySource> identities;
    std::shared_ptr<const AppBundleInspector> inspector;
    /// Carries out installs and removals of the services (the root helper).
    std::shared_ptr<SystemExtensionBackend> extensionBackend;
    /// The build of the services the application carries; empty when it carries none.
    std::string bundledBuild;
    /// Removes the network service's packet-filter rules through the root helper when the service
    /// cannot be reached to switch its filter off; true when done. None where nothing can.
    std::function<Task<bool>()> removeFilterRules = nullptr;
    std::shared_ptr<LoginItemService> loginItem;
    /// Where notifications of blocked connections go.
    std::shared_ptr<NotificationPresenter> notifications;
    /// The user's home folder: the file-access templates are made for it.
    std::string homeDirectory;
    /// How the AI assistant reaches its provider; none: libcurl.
    std::shared_ptr<HTTPTransport> aiTransport = nullptr;
    /// The application's first preferred localisation: the assistant answers in its language.
    std::string uiLanguage = "en";
    /// Localises a message key for the assistant's connection status; none shows keys.
    std::function<std::string(std::string_view)> localize = nullptr;
};

}  // namespace harrowmet
