#pragma once

#include <cstddef>
#include <functional>

#include "FirewallCore/File/AppFilePolicy.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Network/NetworkPolicy.h"
#include "FirewallCore/Process/AppChildProcessPolicy.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// One application's own choices. The identity is fixed; the three sections change independently.
class AppPolicy {
public:
    AppPolicy(AppIdentity app, AppNetworkPolicy network, AppFilePolicy file, AppChildProcessPolicy childProcess)
        : network(std::move(network)), file(std::move(file)), childProcess(childProcess), app_(std::move(app)) {}

    /// The identity, with every section following the global policy.
    static AppPolicy followGlobal(const AppIdentity& for_);

    const AppIdentity& app() const { return app_; }
    /// Every section follows the global policy.
    bool followsGlobalEntirely() const;

    AppNetworkPolicy network;
    AppFilePolicy file;
    AppChildProcessPolicy childProcess;

    friend bool operator==(const AppPolicy&, const AppPolicy&) = default;

private:
    AppIdentity app_;
};

/// {"app", "network", "file", "childProcess"}, all required.
template <>
struct JsonCodec<AppPolicy> {
    static Json encode(const AppPolicy& v, JsonChannel channel);
    static AppPolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::AppPolicy> {
    std::size_t operator()(const harrowmet::AppPolicy& p) const noexcept;
};
