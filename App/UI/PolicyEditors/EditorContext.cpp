/*
 * Picks the name shown for an application; an unset lookup, no name and an empty name all give the
 * bundle identifier.
 */
#include "UI/PolicyEditors/EditorContext.h"

namespace harrowmet {

std::string scopeName(const PolicyEditorContext& context, const AppIdentity& app) {
    if (context.displayName) {
        if (std::optional<std::string> name = context.displayName(app); name && !name->empty()) return *name;
    }
    return app.bundleIdentifier();
}

}  // namespace harrowmet
