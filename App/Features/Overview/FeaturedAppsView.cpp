/*
 * Draws the featured-applications page from a model it owns and sends clicks to the browser or to
 * the desktop launcher. Showing the widget starts a load; the model's changed callback then leads
 * to refreshNow(), which reads the state and entries back and rebuilds the rows only if they
 * differ from those on show. Each row copies what its click handlers need, so rows do not depend
 * on the model's list staying unchanged. The page must be told to refresh after its language flag
 * is set, since the flag alone redraws nothing.
 */
#include "Features/Overview/FeaturedAppsView.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include "Features/Overview/OverviewKeys.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {
namespace {

// None is accepted and does nothing, so callers can pass on the result of the address checks
// directly.
void openAddress(const std::optional<std::string>& url) {
    if (url) QDesktopServices::openUrl(QUrl(QString::fromStdString(*url)));
}

/// One application: a click anywhere but the button opens its home page.
class FeaturedAppRow : public QWidget {
public:
    FeaturedAppRow(const FeaturedEntry& entry, bool chinese, QWidget* parent) : QWidget(parent) {
        const FeaturedApp& app = entry.app;
        // Kept as a member because the entry is only a reference during construction, while clicks
        // come later.
        homepage_ = app.homepage(chinese);
        setToolTip(homepage_ ? QString::fromStdString(*homepage_) : QString());
        setCursor(homepage_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(0, 6, 0, 6);
        auto* icon = new QLabel(this);
        icon->setFixedSize(36, 36);
        icon->setStyleSheet(QStringLiteral("background: palette(midlight); border-radius: 8px;"));
        line->addWidget(icon, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        auto* first = new QHBoxLayout;
        auto* name = new QLabel(QString::fromStdString(app.name(chinese)), this);
        // Plain text is set explicitly because a label otherwise guesses the format, and a name
        // that contains markup would be rendered instead of shown as written.
        name->setTextFormat(Qt::PlainText);
        QFont bold = name->font();
        bold.setWeight(QFont::Medium);
        name->setFont(bold);
        first->addWidget(name);
        // Repeats one character per star after clamping to 0 through 5, so 7 gives five characters
        // and -2 gives none. The clamp also makes the narrowing to int harmless to the value.
        auto* stars = new QLabel(QString(static_cast<int>(app.clampedStars()), QChar(0x2605)), this);
        // A screen reader gets a phrase with the number instead of a run of symbols.
        stars->setAccessibleName(localized(LocalizedText(std::string(OverviewKeys::featuredStars), {app.clampedStars()})));
        setLabelColor(stars, Palette::orange);
        first->addWidget(stars);
        if (!app.badge(chinese).empty()) {
            auto* badge = new StatusChipWidget(this);
            // The badge text comes from the service in its final wording, so it is passed verbatim
            // and not looked up as a localisation key.
            badge->setChip(LocalizedText::verbatim(app.badge(chinese)), SemanticStatus::custom);
            first->addWidget(badge);
        }
        if (entry.installedPath) {
            auto* installed = new StatusChipWidget(this);
            installed->setChip(LocalizedText(std::string(OverviewKeys::featuredInstalled)), SemanticStatus::neutral);
            first->addWidget(installed);
        }
        first->addStretch(1);
        column->addLayout(first);
        auto* intro = captionLabel(QString::fromStdString(app.intro(chinese)), this);
        intro->setTextFormat(Qt::PlainText);
        // Limits the introduction to about two lines: with a line spacing of 16 pixels the limit
        // is 34. Longer text is cut off, which keeps one entry from stretching the list.
        intro->setMaximumHeight(intro->fontMetrics().lineSpacing() * 2 + 2);
        column->addWidget(intro);
        line->addLayout(column, 1);
        auto* button = new QPushButton(localized(entry.installedPath ? OverviewKeys::featuredOpen : OverviewKeys::featuredDownload), this);
        line->addWidget(button, 0, Qt::AlignVCenter);
        // The click handler outlives the entry reference, so it captures its own copies of both
        // values. The language is settled here too; a change of language needs new rows.
        const std::optional<std::string> installed = entry.installedPath;
        const std::optional<std::string> download = app.download(chinese);
        QObject::connect(button, &QPushButton::clicked, this, [installed, download] {
            // An installed application is launched even if a download address exists, in step with
            // the button's title above.
            if (installed) launchDesktopEntry(*installed);
            else openAddress(download);
        });
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Testing the position lets a user cancel a click by dragging out of the row before
        // letting go. The button handles its own mouse events, so pressing it does not also open
        // the home page.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) openAddress(homepage_);
        QWidget::mouseReleaseEvent(event);
    }

private:
    std::optional<std::string> homepage_;
};

}  // namespace

void launchDesktopEntry(const std::string& path) {
    // The arguments go as a list without a shell, so spaces in the path need no quoting. A
    // detached process keeps running after this program quits.
    QProcess::startDetached(QStringLiteral("gio"), {QStringLiteral("launch"), QString::fromStdString(path)});
}

// The identifier becomes part of a file name, so an empty one, one with a slash or one that starts
// with a dot is refused before the search. For example, "org.example.App" is looked up as
// "org.example.App.desktop", while "../App" gives none.
std::optional<std::string> findDesktopEntry(const std::string& bundleId) {
    if (bundleId.empty() || bundleId.find('/') != std::string::npos || bundleId.front() == '.') return std::nullopt;
    const QString name = QString::fromStdString(bundleId) + QStringLiteral(".desktop");
    // Returns the first match in Qt's order of application folders, or an empty string if there is
    // none.
    const QString found = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, name);
    if (found.isEmpty()) return std::nullopt;
    return found.toStdString();
}

// The language follows the first entry of the system's interface languages, so "zh-Hans-CN"
// selects Chinese. value(0) yields an empty string for an empty list, which selects English.
FeaturedAppsView::FeaturedAppsView(std::unique_ptr<FeaturedAppsModel> model, QWidget* parent)
    : QWidget(parent), prefersChinese(QLocale().uiLanguages().value(0).startsWith(QStringLiteral("zh"))),
      model_(std::move(model)), form_(new EditorFormWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form_);
    form_->setTitle(localized(OverviewKeys::featuredTitle), QString());
    section_ = form_->addSection();
    section_->setFooter(localized(OverviewKeys::featuredFooter));
    stateRow_ = new QWidget;
    auto* stateLayout = new QVBoxLayout(stateRow_);
    stateLayout->setContentsMargins(0, 4, 0, 4);
    state_ = new QLabel(stateRow_);
    state_->setWordWrap(true);
    setLabelColor(state_, Palette::secondary);
    stateLayout->addWidget(state_);
    retry_ = new QPushButton(localized(OverviewKeys::retry), stateRow_);
    stateLayout->addWidget(retry_, 0, Qt::AlignLeft);
    connect(retry_, &QPushButton::clicked, this, [this] { model_->retry(); });
    section_->addRow(stateRow_);
    rows_ = new QWidget;
    auto* rowsLayout = new QVBoxLayout(rows_);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    section_->addRow(rows_);
    // Connected only after the widgets exist, because refreshNow() uses the state line, the retry
    // button and the row container. The direct call after it shows the initial state before any
    // load has run.
    model_->changed = [this] { refreshNow(); };
    refreshNow();
}

// The model is destroyed after this body has run. Clearing the callback first keeps a late
// announcement from reaching a view that is already being torn down.
FeaturedAppsView::~FeaturedAppsView() { model_->changed = nullptr; }

// Counts layout items, which matches the rows at once: replaced rows leave the layout immediately
// even though their widgets are deleted later.
int FeaturedAppsView::rowCount() const { return rows_->layout()->count(); }

void FeaturedAppsView::refreshNow() {
    using Case = FeaturedAppsModel::LoadCase;
    const Case state = model_->loadCase();
    // Rows count only in the loaded state, since the model keeps its old entries after a failure.
    // The failed page therefore shows its message and no rows.
    const bool hasRows = state == Case::loaded && !model_->entries().empty();
    stateRow_->setVisible(!hasRows);
    retry_->setVisible(state == Case::failed);
    state_->setText(localized(state == Case::loading  ? OverviewKeys::featuredLoading
                              : state == Case::failed ? OverviewKeys::featuredFailed
                                                      : OverviewKeys::featuredEmpty));
    // A loading page keeps the rows it shows; a finished load replaces them.
    if (state == Case::loading) return;
    const std::vector<FeaturedEntry> shown = hasRows ? model_->entries() : std::vector<FeaturedEntry>{};
    // Reloading on every show often brings the same list, and this keeps the existing widgets
    // then. The language is compared as well because equal entries carry both languages and would
    // still be drawn differently.
    if (shown == shown_ && rowsChinese_ == prefersChinese) return;
    shown_ = shown;
    rowsChinese_ = prefersChinese;
    QLayout* rows = rows_->layout();
    // takeAt(0) hands over the first item until the layout is empty, and the caller then owns it,
    // hence the delete below. The widget is separate: it is hidden at once because deleteLater()
    // waits for the event loop, and the old row would otherwise stay visible until then.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const FeaturedEntry& entry : shown) rows->addWidget(new FeaturedAppRow(entry, prefersChinese, rows_));
}

void FeaturedAppsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs each time the widget is shown, not just the first time, so an application installed in
    // the meantime is noticed on the next visit.
    model_->appeared();
}

}  // namespace harrowmet
