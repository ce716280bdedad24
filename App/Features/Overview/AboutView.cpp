/*
 * Builds a two-page stack: an about page with icon, version line and link buttons, and a detail
 * page with a back button. The constructor lays out both pages once. The detail page starts
 * without content; openDiagnostics() asks the makeDiagnostics_ callback for a new widget, puts it
 * below the back bar and switches the stack, and back() switches to the about page again and
 * discards that widget. diagnosticsPage_ ties the two together: it is null unless a diagnostics
 * page is open.
 */
#include "Features/Overview/AboutView.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "Features/Overview/OverviewKeys.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

namespace harrowmet {
namespace {

/// A row-wide flat button: the title, then an arrow that says it leaves the application.
QPushButton* linkButton(const QString& title, const QString& trailing) {
    // The title and arrow are child labels in a layout, not the button's own text, so that one can
    // sit at each end of the row.
    auto* button = new QPushButton;
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(6, 0, 6, 0);
    auto* label = new QLabel(title, button);
    // Without this the label would take the mouse press and the button under it would not be
    // clicked; the arrow needs the same.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(label);
    line->addStretch(1);
    auto* arrow = new QLabel(trailing, button);
    arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    setLabelColor(arrow, Palette::secondary);
    line->addWidget(arrow);
    // The button has no text of its own, so assistive tools get the title from here.
    button->setAccessibleName(title);
    // A push button sizes itself from its own text and ignores the layout inside it, so the height
    // is derived from the label: a hint of 17 pixels gives 27.
    button->setMinimumHeight(label->sizeHint().height() + 10);
    return button;
}

}  // namespace

AboutView::AboutView(BuildInfo build, std::string firstPreferredLanguage, std::function<QWidget*()> makeDiagnostics,
                     QWidget* parent)
    : QWidget(parent), makeDiagnostics_(std::move(makeDiagnostics)), stack_(new QStackedWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);

    auto* form = new EditorFormWidget;
    aboutPage_ = form;
    form->setTitle(localized(OverviewKeys::aboutTitle), QString());
    FormSectionWidget* identity = form->addSection();
    auto* centre = new QWidget;
    {
        auto* column = new QVBoxLayout(centre);
        column->setAlignment(Qt::AlignHCenter);
        auto* icon = new QLabel(centre);
        icon->setPixmap(QtSymbolIcons::applicationIcon().pixmap(64, 64));
        icon->setAlignment(Qt::AlignCenter);
        column->addWidget(icon);
        auto* name = new QLabel(QStringLiteral("Harrowmet"), centre);
        QFont large = name->font();
        // Scales from the label's own font, so a 10 point default gives 16 points.
        large.setPointSizeF(large.pointSizeF() * 1.6);
        large.setWeight(QFont::DemiBold);
        name->setFont(large);
        name->setAlignment(Qt::AlignCenter);
        column->addWidget(name);
        version_ = new QLabel(QString::fromStdString(AboutModel::versionLine(build)), centre);
        version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        version_->setAlignment(Qt::AlignCenter);
        setLabelColor(version_, Palette::secondary);
        column->addWidget(version_);
    }
    identity->addRow(centre);

    // No updater in this build: updates come with the package, so only the diagnostics link shows here.
    FormSectionWidget* diagnostics = form->addSection();
    // This arrow points right because the page opens inside this widget; the web links below use
    // one that points up and out.
    diagnostics_ = linkButton(localized(OverviewKeys::diagnosticsTitle), QStringLiteral("\u203A"));
    diagnostics->addRow(diagnostics_);
    connect(diagnostics_, &QPushButton::clicked, this, [this] { openDiagnostics(); });

    FormSectionWidget* links = form->addSection();
    links->setFooter(localized(OverviewKeys::aboutFooter));
    for (const AboutLink& link : AboutModel::links(build, firstPreferredLanguage)) {
        QPushButton* button = linkButton(localized(link.titleKey), QStringLiteral("\u2197"));
        // The click handler runs long after the loop's list is gone, so it holds its own copy of
        // the address.
        const std::optional<std::string> url = link.url;
        button->setToolTip(url ? QString::fromStdString(*url) : QString());
        connect(button, &QPushButton::clicked, this, [url] {
            if (url) QDesktopServices::openUrl(QUrl(QString::fromStdString(*url)));
        });
        links->addRow(button);
        links_.push_back(button);
    }
    // A stacked widget shows the first page added to it, so the about page has to go in before the
    // detail page.
    stack_->addWidget(aboutPage_);

    detailPage_ = new QWidget;
    auto* detailLayout = new QVBoxLayout(detailPage_);
    detailLayout->setContentsMargins(0, 6, 0, 0);
    detailLayout->setSpacing(0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 0, 12, 0);
    auto* backButton = new QPushButton(QStringLiteral("\u2039 ") + localized(OverviewKeys::aboutTitle));
    backButton->setFlat(true);
    backButton->setShortcut(QKeySequence::Back);
    bar->addWidget(backButton);
    bar->addStretch(1);
    detailLayout->addLayout(bar);
    stack_->addWidget(detailPage_);
    connect(backButton, &QPushButton::clicked, this, [this] { back(); });
}

void AboutView::openDiagnostics() {
    // Without a callback the diagnostics button does nothing.
    if (!makeDiagnostics_) return;
    // Opening again while a page is open replaces it instead of stacking a second one below it.
    if (diagnosticsPage_) diagnosticsPage_->deleteLater();
    diagnosticsPage_ = makeDiagnostics_();
    // The layout makes detailPage_ the parent, which then owns the new page.
    detailPage_->layout()->addWidget(diagnosticsPage_);
    stack_->setCurrentWidget(detailPage_);
}

void AboutView::back() {
    stack_->setCurrentWidget(aboutPage_);
    if (diagnosticsPage_) {
        // Deletion waits for the event loop, so the page is hidden at once to take no room if
        // another is opened before then.
        diagnosticsPage_->hide();
        diagnosticsPage_->deleteLater();
        diagnosticsPage_ = nullptr;
    }
}

}  // namespace harrowmet
