#pragma once

// The loopback system proxy and the proxy program behind it, for the screens: the applications list,
// the application detail page, the overview and the settings screen read it. Belongs to the main
// executor.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Services/ProxyBridge/LocalProxy.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Task.h"

namespace harrowmet {

/// The proxy program recognised behind the local proxy: a mihomo core the bridge can drive, or a
/// known program it cannot.
struct RecognizedProxyCore {
    enum class Case { mihomo, unsupported };
    Case kind = Case::mihomo;
    /// The display name of an unsupported program.
    std::string name;

    static RecognizedProxyCore mihomo() { return {Case::mihomo, {}}; }
    static RecognizedProxyCore unsupported(std::string name) { return {Case::unsupported, std::move(name)}; }

    friend bool operator==(const RecognizedProxyCore& a, const RecognizedProxyCore& b) {
        return a.kind == b.kind && (a.kind == Case::mihomo || a.name == b.name);
    }

    struct UnsupportedCore {
        std::string_view name;
        std::vector<std::string_view> appMarkers;
        std::vector<std::string_view> executables;  // lower case
    };
    static const std::vector<std::string_view>& mihomoAppMarkers();
    static const std::vector<UnsupportedCore>& unsupportedCores();

    /// A mihomo core anywhere wins; then a program found by an application marker; then one found by
    /// its executable's name; earlier paths first.
    static std::optional<RecognizedProxyCore> recognize(const std::vector<std::string>& executablePaths);
    /// The executables of this user's running processes (/proc/<pid>/exe), as valid UTF-8.
    static std::vector<std::string> runningExecutablePaths(const std::string& procRoot = "/proc");
};

class ProxyMonitor {
public:
    using Read = std::function<ProxySettings()>;
    using ListProcesses = std::function<std::vector<std::string>()>;

    /// `background` runs the process listing. The defaults read the desktop's proxy settings and list
    /// this user's processes.
    ProxyMonitor(Executor& main, Executor& background, Read read = ProxyExposure::currentSystemSettings,
                 ListProcesses listProcesses = [] { return RecognizedProxyCore::runningExecutablePaths(); });

    const std::optional<LocalProxy>& localProxy() const { return localProxy_.value(); }
    const std::optional<RecognizedProxyCore>& recognizedCore() const { return recognizedCore_.value(); }
    /// Told once per change of either.
    Subscription observe(std::function<void()> observer) { return changed_.connect(std::move(observer)); }

    /// Reads the settings again; with `recognizesCore`, lists the processes off the main thread when a
    /// local proxy is set (and forgets the core when none is).
    Task<void> refresh(bool recognizesCore);

    std::optional<std::string> unsupportedCoreName(bool isBridgeConnected) const;
    bool undermines(const EffectiveNetworkPolicy& policy) const;
    bool underminesDespiteBridge(const EffectiveNetworkPolicy& policy) const;

private:
    Executor& main_;
    Executor& background_;
    Read read_;
    ListProcesses listProcesses_;
    Observable<std::optional<LocalProxy>> localProxy_;
    Observable<std::optional<RecognizedProxyCore>> recognizedCore_;
    Signal<> changed_;
};

}  // namespace harrowmet
