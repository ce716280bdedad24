#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "Features/Overview/FeaturedAppsModel.h"

class QLabel;
class QPushButton;

namespace harrowmet {

class EditorFormWidget;
class FormSectionWidget;

/// The featured-applications page: loading, failed with a retry button, empty, or one row per
/// application with its stars, badge, installed mark, introduction and an open or download button.
class FeaturedAppsView : public QWidget {
    Q_OBJECT
public:
    explicit FeaturedAppsView(std::unique_ptr<FeaturedAppsModel> model, QWidget* parent = nullptr);
    ~FeaturedAppsView() override;

    FeaturedAppsModel& model() { return *model_; }
    /// The state line ("featuredApps.loading", "featuredApps.failed", "featuredApps.empty"); hidden
    /// while rows show.
    QLabel* stateLine() const { return state_; }
    QPushButton* retryButton() const { return retry_; }
    int rowCount() const;
    void refreshNow();

    /// The language the names are shown in (the tests and the gallery set it).
    bool prefersChinese;

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::unique_ptr<FeaturedAppsModel> model_;
    EditorFormWidget* form_;
    FormSectionWidget* section_;
    QWidget* stateRow_;
    QLabel* state_;
    QPushButton* retry_;
    QWidget* rows_;
    /// The entries the rows show, and in which language.
    std::vector<FeaturedEntry> shown_;
    bool rowsChinese_ = false;
};

/// Opens the installed application of a desktop entry.
void launchDesktopEntry(const std::string& path);
/// The desktop entry "<bundleId>.desktop" in the XDG application folders, if any.
std::optional<std::string> findDesktopEntry(const std::string& bundleId);

}  // namespace harrowmet
