/*
 * Finds application bundles by examining path components alone, without touching the file system.
 */
#include "FirewallCore/Identity/ApplicationBundle.h"

#include <string_view>

namespace harrowmet {

namespace {
constexpr std::string_view bundleSuffix = ".app";

bool endsWithBundleSuffix(std::string_view s) {
    return s.size() >= bundleSuffix.size() && s.substr(s.size() - bundleSuffix.size()) == bundleSuffix;
}
}  // namespace

std::optional<FilePath> ApplicationBundle::outermost(const FilePath& containing) {
    const auto& components = containing.components();
    std::string text;
    for (const auto& component : components) {
        text += '/';
        text += component;
        // Returns at the first match from the root, so /X/A.app/Contents/B.app/C gives /X/A.app. A
        // component that is just ".app" is passed over.
        if (component.size() > bundleSuffix.size() && endsWithBundleSuffix(component)) return FilePath(text);
    }
    return std::nullopt;
}

std::string ApplicationBundle::name(const FilePath& of) {
    std::string last = of.lastComponent().value_or(of.string());
    if (endsWithBundleSuffix(last)) last.resize(last.size() - bundleSuffix.size());
    return last;
}

bool ApplicationBundle::isMainExecutable(const FilePath& executable, const FilePath& of) {
    const std::size_t n = of.depth();
    // For the bundle /X/A.app, n is 2 and the executable /X/A.app/Contents/MacOS/A has depth 5.
    // Checking the depth first ensures that components n and n + 1 exist.
    if (executable.depth() != n + 3) return false;
    return executable.canonicalComponent(n) == "Contents" && executable.canonicalComponent(n + 1) == "MacOS" &&
           of.contains(executable, FilePathMatchingOptions::caseSensitive);
}

}  // namespace harrowmet
