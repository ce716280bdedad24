#pragma once

#include <cstddef>
#include <functional>

#include "FirewallCore/File/GlobalFilePolicy.h"
#include "FirewallCore/Network/NetworkPolicy.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

class FileAccessTemplates;

/// The settings every application follows unless it has its own.
struct GlobalPolicy {
    NetworkPolicy network;
    GlobalFilePolicy file;
    ChildProcessPolicy childProcess;

    GlobalPolicy(NetworkPolicy network, GlobalFilePolicy file, ChildProcessPolicy childProcess)
        : network(std::move(network)), file(std::move(file)), childProcess(childProcess) {}

    /// What the application seeds on first run: allow by default with empty lists, full file
    /// access without rules, children follow their parent. The same whatever the templates hold.
    static GlobalPolicy productDefault(const FileAccessTemplates& fileTemplates);

    friend bool operator==(const GlobalPolicy&, const GlobalPolicy&) = default;
};

/// {"network", "file", "childProcess"}, all required.
template <>
struct JsonCodec<GlobalPolicy> {
    static Json encode(const GlobalPolicy& v, JsonChannel channel);
    static GlobalPolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::GlobalPolicy> {
    std::size_t operator()(const harrowmet::GlobalPolicy& p) const noexcept;
};
