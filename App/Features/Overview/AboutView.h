#pragma once

#include <QWidget>

#include <functional>

#include "Features/Overview/AboutModel.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace harrowmet {

/// The about page: the application's icon, name and version, the way into the diagnostics page, and
/// the product's web pages. The diagnostics page opens inside this page, with a back button.
class AboutView : public QWidget {
    Q_OBJECT
public:
    /// `makeDiagnostics` builds the diagnostics page each time it is opened.
    AboutView(BuildInfo build, std::string firstPreferredLanguage, std::function<QWidget*()> makeDiagnostics,
              QWidget* parent = nullptr);

    QLabel* versionLine() const { return version_; }
    QPushButton* diagnosticsLink() const { return diagnostics_; }
    const std::vector<QPushButton*>& links() const { return links_; }
    /// The diagnostics page while it is open.
    QWidget* diagnosticsPage() const { return diagnosticsPage_; }
    void openDiagnostics();
    void back();

private:
    std::function<QWidget*()> makeDiagnostics_;
    QStackedWidget* stack_;
    QWidget* aboutPage_;
    QWidget* detailPage_;
    QWidget* diagnosticsPage_ = nullptr;
    QLabel* version_;
    QPushButton* diagnostics_;
    std::vector<QPushButton*> links_;
};

}  // namespace harrowmet
