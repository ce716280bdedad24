/*
 * Builds the page of one activity group out of Qt widgets and rebuilds its sections whenever the
 * model signals a change. The constructor makes the fixed parts, which are the heading, the
 * explain button and the scroll area, and then fills the page once directly. Later signals go
 * through scheduleRefresh, which folds a burst of them into one queued refresh. That refresh reads
 * the model, builds a new body beside the old one, swaps it into the scroll area and puts the
 * scroll offset back. Clicks go straight to the model; the view changes none of its own sections
 * in answer.
 */
#include "Features/Activity/ActivityDetailView.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Features/Activity/MiddleElidedLabelWidget.h"
#include "Features/Activity/QtActivityIcons.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/SourceBadgeWidget.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace {

// Names and paths reach these labels, so the format is fixed to plain text; a QLabel left to guess
// would render markup found in them. The scale multiplies the point size, so 0.85 turns a 10 point
// font into 8.5. The inherited font must be sized in points, because pointSizeF gives -1 for one
// sized in pixels.
QLabel* plainLabel(const QString& text, QWidget* parent, double scale = 1.0, bool secondary = false) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (scale != 1.0) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * scale);
        label->setFont(font);
    }
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

/// A grouped-form section: a header, a rounded box of rows and an optional footer.
class Section {
public:
    // Header, box and footer join the page here, so sections appear in the order they are
    // constructed, and rows added later still land in the box above the footer. The widgets belong
    // to the parent; a Section holds bare pointers and can be a short-lived local.
    Section(QVBoxLayout* page, QWidget* parent, const QString& header, const QString& footer = {}) {
        if (!header.isEmpty()) {
            auto* label = plainLabel(header, parent, 0.9, true);
            QFont font = label->font();
            font.setWeight(QFont::DemiBold);
            label->setFont(font);
            page->addWidget(label);
        }
        box_ = new QFrame(parent);
        box_->setFrameShape(QFrame::StyledPanel);
        box_->setAutoFillBackground(true);
        // Automatic filling paints with the Window role, so that role takes the Base colour to set
        // the box off from the page around it.
        QPalette palette = box_->palette();
        palette.setColor(QPalette::Window, palette.color(QPalette::Base));
        box_->setPalette(palette);
        rows_ = new QVBoxLayout(box_);
        rows_->setContentsMargins(12, 8, 12, 8);
        rows_->setSpacing(8);
        page->addWidget(box_);
        if (!footer.isEmpty()) {
            auto* label = plainLabel(footer, parent, 0.85, true);
            label->setWordWrap(true);
            page->addWidget(label);
        }
        page->addSpacing(10);
    }
    QWidget* box() const { return box_; }
    void addRow(QLayout* row) { rows_->addLayout(row); }
    void addWidget(QWidget* widget) { rows_->addWidget(widget); }

private:
    QFrame* box_;
    QVBoxLayout* rows_;
};

// The button has no text, so the help string is also its accessible name; without it a screen
// reader would have nothing to say.
QToolButton* iconButton(std::string_view symbol, const QString& help, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(QtActivityIcons::icon(symbol));
    button->setAutoRaise(true);
    button->setToolTip(help);
    button->setAccessibleName(help);
    return button;
}

}  // namespace

ActivityDetailView::ActivityDetailView(const ActivityAggregator::Group& group, const ActivityPageServices& services,
                                       QWidget* parent)
    : QWidget(parent),
      model_(std::make_unique<ActivityDetailModel>(group, services.registry, services.policyStore, services.discovery,
                                                   services.exclusions, services.alerts, services.mainExecutor,
                                                   services.assistant)),
      explain_(new QPushButton(QtSymbolIcons::icon("sparkles"), localized("ai.insight.explainEvent"), this)),
      scroll_(new QScrollArea(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    top->setContentsMargins(16, 4, 16, 4);
    auto* heading = plainLabel(localized("activity.detail.title"), this, 1.3);
    QFont font = heading->font();
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    top->addWidget(heading);
    top->addStretch(1);
    top->addWidget(explain_);
    // Decided once for the life of the page: refresh rebuilds the scrolled body and does not touch
    // this button.
    explain_->setVisible(model_->offersEventExplanation());
    connect(explain_, &QPushButton::clicked, this, [this] { model_->explainEvent(); });
    layout->addLayout(top);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    layout->addWidget(scroll_, 1);
    changed_ = model_->changed.connect([this] { scheduleRefresh(); });
    // Called directly rather than queued, so the page has its content before it is first shown.
    refresh();
}

// Ends the connection before any member goes, so a signal raised during the teardown cannot
// schedule work on this view.
ActivityDetailView::~ActivityDetailView() { changed_.cancel(); }

// The first signal queues a refresh and later ones return at the flag until it runs. The zero
// timer also lets a click handler of a button in the body return before that body is replaced.
// With this as its context, the timer is dropped if the view is destroyed first.
void ActivityDetailView::scheduleRefresh() {
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void ActivityDetailView::refresh() {
    // Cleared before the model is read, so a change signalled during the rebuild queues another
    // pass instead of being lost.
    isRefreshScheduled_ = false;
    ActivityDetailModel& m = *model_;
    // Read before the swap, because the scroll area starts a new widget at the top.
    const int offset = scroll_->verticalScrollBar()->value();
    // Made without a parent: the scroll area takes ownership at the end, and the old body stays in
    // place until then.
    auto* body = new QWidget;
    auto* page = new QVBoxLayout(body);
    page->setContentsMargins(20, 10, 20, 20);
    page->setSpacing(4);

    Section what(page, body, localized("activity.detail.what"));
    for (const ActivityFact& fact : m.facts()) {
        auto* row = new QHBoxLayout;
        // Aligned to the top so that the label stays level with the first line when the value is a
        // column of several lines.
        row->addWidget(plainLabel(localized(fact.labelKey), body), 0, Qt::AlignTop);
        row->addStretch(1);
        switch (fact.kind) {
            case ActivityFact::Kind::text: {
                auto* value = new MiddleElidedLabelWidget(body);
                value->setFullText(localized(fact.value));
                value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
                row->addWidget(value, 3);
                break;
            }
            case ActivityFact::Kind::program: {
                auto* column = new QVBoxLayout;
                column->setSpacing(1);
                auto* name = new MiddleElidedLabelWidget(body);
                name->setFullText(localized(fact.value));
                name->setAlignment(Qt::AlignRight);
                column->addWidget(name);
                // The lines go below the name, smaller and dimmed. Eliding in the middle keeps
                // both ends of a long path readable.
                for (const std::string& line : fact.lines) {
                    auto* path = new MiddleElidedLabelWidget(body);
                    path->setFullText(QString::fromStdString(line));
                    path->setAlignment(Qt::AlignRight);
                    path->setForegroundRole(QPalette::PlaceholderText);
                    QFont caption = path->font();
                    caption.setPointSizeF(caption.pointSizeF() * 0.85);
                    path->setFont(caption);
                    column->addWidget(path);
                }
                row->addLayout(column, 3);
                break;
            }
            case ActivityFact::Kind::result: {
                row->addWidget(new SourceBadgeWidget(fact.badge, body));
                auto* chip = new StatusChipWidget(body);
                chip->setChip(LocalizedText(fact.chipKey), fact.chipStatus);
                row->addWidget(chip);
                break;
            }
            case ActivityFact::Kind::date: {
                // Seconds become whole milliseconds: 1.5 gives 1500, and anything finer is cut
                // off. The result is shown in local time.
                const QDateTime at = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(fact.date.secondsSince1970 * 1000));
                const QLocale locale;
                row->addWidget(plainLabel(locale.toString(at.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                                              locale.toString(at.time(), QLocale::ShortFormat),
                                          body));
                break;
            }
        }
        what.addRow(row);
    }

    for (const KindSection& kind : m.kindSections()) {
        // Without a footer key the string is empty, and Section then adds no footer label.
        Section section(page, body, localized(kind.headerKey), kind.footerKey ? localized(*kind.footerKey) : QString());
        for (const TargetRow& target : kind.targets) {
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            auto* text = new MiddleElidedLabelWidget(body);
            text->setFullText(QString::fromStdString(target.text));
            row->addWidget(text, 1);
            if (target.host) {
                // Copied into the handlers, which run long after this loop has ended and must not
                // refer to its variables.
                const HostMatcher host = *target.host;
                auto* allow = iconButton("checkmark.circle", localized("activity.target.allow"), body);
                connect(allow, &QToolButton::clicked, this, [this, host] { model_->remember(host, true); });
                auto* block = iconButton("nosign", localized("activity.target.block"), body);
                connect(block, &QToolButton::clicked, this, [this, host] { model_->remember(host, false); });
                row->addWidget(allow);
                row->addWidget(block);
            }
            if (target.showsExplain) {
                auto* explain = iconButton("sparkles", localized("activity.target.explain"), body);
                const std::string shown = target.text;
                connect(explain, &QToolButton::clicked, this, [this, shown] { model_->explainTarget(shown); });
                row->addWidget(explain);
            }
            section.addRow(row);
        }
        if (!kind.operationKeys.empty()) {
            auto* row = new QHBoxLayout;
            row->addWidget(plainLabel(localized("activity.detail.operations"), body));
            row->addStretch(1);
            QStringList names;
            for (const std::string& key : kind.operationKeys) names << localized(key);
            // The locale supplies the separators, including the one before the last name.
            row->addWidget(plainLabel(QLocale().createSeparatedList(names), body));
            section.addRow(row);
        }
    }

    Section why(page, body, localized("activity.detail.why"));
    auto* whyText = plainLabel(localized(m.whyTextKey()), body);
    whyText->setWordWrap(true);
    why.addWidget(whyText);

    // The chain is fetched once and kept for the block; an empty one leaves out the whole section,
    // header and footer included.
    if (const std::vector<ChainRow> chain = m.chain(); !chain.empty()) {
        Section section(page, body, localized("activity.detail.chain"), localized("activity.detail.chain.footer"));
        for (const ChainRow& entry : chain) {
            auto* row = new QHBoxLayout;
            row->setSpacing(6);
            if (entry.showsArrow) {
                // The inset is applied to rows with an arrow; a row without one starts at the left
                // edge.
                row->addSpacing(entry.inset);
                auto* arrow = new QLabel(body);
                arrow->setPixmap(QtActivityIcons::icon("arrow.turn.down.right").pixmap(14, 14));
                row->addWidget(arrow);
            }
            row->addWidget(plainLabel(QString::fromStdString(entry.name), body));
            row->addStretch(1);
            auto* whole = new MiddleElidedLabelWidget(body);
            whole->setFullText(QString::fromStdString(entry.whole));
            whole->setAlignment(Qt::AlignRight);
            whole->setForegroundRole(QPalette::PlaceholderText);
            row->addWidget(whole, 2);
            section.addRow(row);
        }
    }

    // The two sections exclude each other: trust content wins, and the add button is considered
    // only without it. The empty header makes Section skip the header label. Which action the
    // button gets is fixed here and chosen anew at the next rebuild.
    if (const std::optional<TrustSectionContent> trust = m.trustSection()) {
        Section section(page, body, QString(), localized(trust->footerKey));
        auto* button = new QPushButton(localized(trust->buttonKey), body);
        button->setEnabled(trust->isButtonEnabled);
        if (trust->isTrusted)
            connect(button, &QPushButton::clicked, this, [this] { model_->untrust(); });
        else
            connect(button, &QPushButton::clicked, this, [this] { model_->requestTrust(); });
        section.addWidget(button);
    } else if (m.showsAddSection()) {
        Section section(page, body, QString(), localized("activity.detail.addApp.footer"));
        auto* button = new QPushButton(localized("activity.detail.addApp"), body);
        connect(button, &QPushButton::clicked, this, [this] { model_->addApplication(); });
        section.addWidget(button);
    }
    // Takes the spare height, so a short page keeps its sections at the top instead of spreading
    // them.
    page->addStretch(1);

    // Taken out first, because setWidget would delete the widget it replaces at once. refreshNow
    // can run this without the queue, so the old body is left to deleteLater in case one of its
    // buttons is still handling a click.
    QWidget* old = scroll_->takeWidget();
    scroll_->setWidget(body);
    body_ = body;
    if (old) old->deleteLater();
    // The scroll bar clamps the offset, so a page that became shorter does not scroll past its
    // end.
    scroll_->verticalScrollBar()->setValue(offset);
}

}  // namespace harrowmet
