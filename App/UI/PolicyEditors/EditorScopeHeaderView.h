#pragma once

#include <QWidget>

#include "UI/PolicyEditors/EditorContext.h"
#include "UI/PolicyPresentation/PolicyRows.h"

class QLabel;

namespace harrowmet {

/// Whose policy an editor edits: the application's icon and name with a hint, or the globe and the
/// global policy's title. Read out as one element. `refresh` reads the registry's name again.
class EditorScopeHeaderView : public QWidget {
    Q_OBJECT
public:
    EditorScopeHeaderView(const PolicyEditorContext& context, PolicyEditorScope scope, QWidget* parent = nullptr);
    void refresh();
    QString titleText() const;

private:
    const PolicyEditorContext context_;
    PolicyEditorScope scope_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* hint_;
};

/// The window subtitle of an editor for the scope: the application's name; empty for the global scope.
QString scopeSubtitle(const PolicyEditorContext& context, const PolicyEditorScope& scope);

}  // namespace harrowmet
