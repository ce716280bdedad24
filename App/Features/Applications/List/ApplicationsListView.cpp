/*
 * Builds the applications page as a header over a stack of four pages and keeps it in step with
 * the page model. Input goes to the model, whose `changed` signal leads to `scheduleRefresh()`,
 * which folds a burst of changes into one `refresh()` on the next event loop turn. `refresh()`
 * picks the page, fills the tiles, hands the rows to `applyRows()` and opens the sheets the model
 * asks for. An open detail view takes precedence over the model's content. Row changes that would
 * alter the order are held back while the pointer is over the list.
 */
#include "Features/Applications/List/ApplicationsListView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "Features/Applications/Detail/AppDetailView.h"
#include "Features/Applications/List/AddApplicationSheetView.h"
#include "Features/Applications/List/NewAppSetupSheetView.h"
#include "Features/Applications/List/QtApplicationRowDelegate.h"
#include "Features/Applications/List/QtApplicationsListModel.h"
#include "UI/DesignSystem/EmptyStateView.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/DesignSystem/StatTileWidget.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace {
// These values are positions in `stack_`, so they must match the order in which the constructor
// adds the pages. The detail page has no widget at first: it takes index 3 because it is added
// after the other three, and removing it on close frees that index for the next one.
enum PageIndex { emptyPage = 0, preparingPage = 1, listPage = 2, detailPage = 3 };
using Filter = ApplicationsListViewModel::ListFilter;
}

// `services_` is copied before `services` is moved into the model. That relies on the members'
// declaration order in the class, which sets the order of initialization, so `services_` must stay
// declared ahead of `model_`.
ApplicationsListView::ApplicationsListView(ApplicationsServices services, AlertPresenter& alerts, FileChooser& chooser,
                                           QWidget* parent)
    : QWidget(parent),
      services_(services),
      alerts_(alerts),
      chooser_(chooser),
      model_(std::make_unique<ApplicationsPageModel>(std::move(services), alerts, chooser)),
      stack_(new QStackedWidget(this)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Title bar: the page's title, the search field and the actions.
    header_ = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(16, 10, 16, 6);
    auto* title = new QLabel(localized("sidebar.applications"), header_);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    search_ = new QLineEdit(header_);
    search_->setPlaceholderText(localized("applications.search.prompt"));
    search_->setClearButtonEnabled(true);
    search_->setMinimumWidth(220);
    headerRow->addWidget(search_);
    review_ = new QPushButton(QtSymbolIcons::icon("sparkles"), localized("ai.review.allApps"), header_);
    review_->setVisible(services_.hasCallableAssistant());
    headerRow->addWidget(review_);
    add_ = new QPushButton(localized("applications.add"), header_);
    add_->setObjectName(QStringLiteral("applications.add"));
    add_->setAccessibleName(localized("applications.add"));
    headerRow->addWidget(add_);
    outer->addWidget(header_);
    outer->addWidget(stack_, 1);

    stack_->addWidget(new EmptyStateView(LocalizedText("applications.empty.title"), LocalizedText("applications.empty.message"),
                                         "square.grid.2x2", stack_));
    auto* preparing = new QWidget(stack_);
    auto* preparingLayout = new QVBoxLayout(preparing);
    preparingLayout->addStretch(1);
    auto* busy = new QProgressBar(preparing);
    // A range of 0 to 0 makes Qt draw a busy indicator without a percentage, since no progress
    // figure is known here.
    busy->setRange(0, 0);
    busy->setMaximumWidth(200);
    preparingLayout->addWidget(busy, 0, Qt::AlignHCenter);
    preparingLayout->addWidget(new QLabel(localized("applications.preparing"), preparing), 0, Qt::AlignHCenter);
    preparingLayout->addStretch(1);
    stack_->addWidget(preparing);

    auto* listPageWidget = new QWidget(stack_);
    auto* listLayout = new QVBoxLayout(listPageWidget);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    auto* summary = new QWidget(listPageWidget);
    auto* summaryLayout = new QVBoxLayout(summary);
    summaryLayout->setContentsMargins(16, 10, 16, 10);
    summaryLayout->setSpacing(6);
    tilesRow_ = new QHBoxLayout;
    tilesRow_->setSpacing(8);
    // One tile per filter is created up front and hidden; `refresh()` shows those the model
    // returns. Building them all here fixes their order in the row and lets later refreshes reuse
    // the widgets.
    for (Filter filter : ApplicationsListViewModel::listFilterAllCases) {
        auto* tile = new StatTileWidget(summary);
        // `data()` is read as a terminated C string, which holds because `rawValue` returns string
        // literals. A view into a larger string would break this.
        tile->setObjectName(QString::fromLatin1(rawValue(filter).data()));
        tile->setAction([this, filter] { model_->list().toggle(filter); });
        tile->hide();
        tiles_[filter] = tile;
        tilesRow_->addWidget(tile);
    }
    tilesRow_->addStretch(1);
    summaryLayout->addLayout(tilesRow_);
    endpointNotice_ = new EnforcementPendingNotice(summary);
    endpointNotice_->hide();
    summaryLayout->addWidget(endpointNotice_);
    listLayout->addWidget(summary);
    auto* divider = new QFrame(listPageWidget);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    listLayout->addWidget(divider);
    list_ = new QListView(listPageWidget);
    rows_ = new QtApplicationsListModel(list_);
    list_->setModel(rows_);
    list_->setItemDelegate(new QtApplicationRowDelegate(list_));
    // Lets the view take one row's size for all of them instead of measuring each, so the delegate
    // must give every row the same height.
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setFrameShape(QFrame::NoFrame);
    // The viewport, not the list widget itself, covers the rows and receives their enter and leave
    // events, so the filter goes there.
    list_->viewport()->installEventFilter(this);
    listLayout->addWidget(list_, 1);
    stack_->addWidget(listPageWidget);

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { model_->list().setSearchText(text.toStdString()); });
    connect(review_, &QPushButton::clicked, this, [this] {
        if (services_.assistant) services_.assistant->reviewAllApplications();
    });
    connect(add_, &QPushButton::clicked, this, [this] { model_->openAddSheet(); });
    // The index is checked against the current rows before it is used, as in `showContextMenu()`.
    connect(list_, &QListView::activated, this, [this](const QModelIndex& index) {
        if (index.row() < static_cast<int>(rows_->rows().size())) openApplication(rows_->rows()[static_cast<std::size_t>(index.row())].record);
    });
    connect(list_, &QListView::customContextMenuRequested, this, &ApplicationsListView::showContextMenu);
    model_->onOpen = [this](const AppRecord& record) { openApplication(record); };

    // The subscription is kept so that the destructor can end it. Connecting before the first
    // `refresh()` means a change announced during that call is not lost.
    changed_ = model_->changed.connect([this] { scheduleRefresh(); });
    refresh();
    // The appearance work starts on a later turn, once construction has finished. Passing `this`
    // as the context drops the call if the view is destroyed first.
    QTimer::singleShot(0, this, [this] { appear(); });
}

// The model's signal is cut off first, so that nothing set off by cancelling the tasks can
// schedule a refresh on a view that is going away.
ApplicationsListView::~ApplicationsListView() {
    changed_.cancel();
    scope_.cancelAll();
}

int ApplicationsListView::shownPage() const { return stack_->currentIndex(); }

StatTileWidget* ApplicationsListView::tile(ApplicationsListViewModel::ListFilter filter) const {
    const auto found = tiles_.find(filter);
    return found == tiles_.end() ? nullptr : found->second;
}

void ApplicationsListView::appear() { scope_.spawn(services_.mainExecutor, model_->appear()); }

// Further changes before the timer fires find the flag set and return. For example, three changes
// in one turn lead to one refresh.
void ApplicationsListView::scheduleRefresh() {
    if (isRefreshScheduled_) return;
    isRefreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void ApplicationsListView::refresh() {
    // Cleared before any work, so a change announced during this refresh schedules another one
    // instead of being swallowed.
    isRefreshScheduled_ = false;
    ++refreshes_;
    const bool showsDetail = detail_ != nullptr;
    header_->setVisible(!showsDetail);
    if (showsDetail) {
        stack_->setCurrentIndex(detailPage);
    } else {
        switch (model_->content()) {
            case ApplicationsPageModel::Content::empty: stack_->setCurrentIndex(emptyPage); break;
            case ApplicationsPageModel::Content::preparing: stack_->setCurrentIndex(preparingPage); break;
            case ApplicationsPageModel::Content::list: stack_->setCurrentIndex(listPage); break;
        }
    }

    // The model is read even while a detail page covers the list, so tiles and rows are current
    // when that page closes.
    ApplicationsPageModel::Refresh refresh = model_->refresh();
    // Hiding every tile first means a filter missing from this result disappears without a
    // comparison against the previous one.
    for (auto& [filter, widget] : tiles_) widget->hide();
    for (const auto& tile : refresh.tiles) {
        StatTileWidget* widget = tiles_[tile.filter];
        widget->setTile(tile.count, LocalizedText(tile.caption), tile.status, tile.isSelected);
        widget->show();
    }
    endpointNotice_->setVisible(refresh.showsEndpointNotice);
    applyRows(std::move(refresh.rows));

    // The add sheet and the setup sheet follow the model.
    if (model_->isAddSheetPresented() && !addSheet_) {
        addSheet_ = new AddApplicationSheetView(services_.inspector, model_->registeredPaths(), model_->registeredBundleIdentifiers(),
                                                services_.mainExecutor, services_.background, chooser_, services_.browseFolder, this);
        addSheet_->onPick = [this](const std::string& path) { model_->pick(path); };
        connect(addSheet_, &QDialog::finished, this, [this, sheet = addSheet_] {
            // The sheet captured at connection time is compared with the member, so a late or
            // repeated signal from an earlier sheet cannot clear a newer one.
            if (addSheet_ != sheet) return;
            sheet->deleteLater();
            // The pointer is cleared before the model is told, so a refresh resulting from that
            // call already sees the sheet as gone. `deleteLater()` is used because the sheet is
            // still emitting its signal.
            addSheet_ = nullptr;
            model_->addSheetDismissed();
        });
        addSheet_->open();
    }
    // The setup sheet waits until the add sheet has finished, which keeps the two dialogs from
    // being open together.
    if (model_->pendingSetup() && !setupSheet_ && !addSheet_) {
        setupSheet_ = new NewAppSetupSheetView(*model_->pendingSetup(), services_, this);
        connect(setupSheet_, &QDialog::finished, this, [this, sheet = setupSheet_] {
            if (setupSheet_ != sheet) return;
            sheet->deleteLater();
            setupSheet_ = nullptr;
            model_->setupDismissed();
        });
        setupSheet_->open();
    }
}

namespace {

// Compares identities place by place and ignores content, so a changed chip or name does not count
// as a new order. The sizes are checked first because this form of `std::equal` would otherwise
// read past the end of a shorter `next`.
bool sameOrder(const std::vector<ApplicationRowPresentation>& shown, const std::vector<ApplicationRowPresentation>& next) {
    return shown.size() == next.size() &&
           std::equal(shown.begin(), shown.end(), next.begin(),
                      [](const ApplicationRowPresentation& a, const ApplicationRowPresentation& b) { return a.id == b.id; });
}

}  // namespace

// Example with the pointer over the list: A, B, C are shown and A, C, D arrive. A and C take their
// new content, B stays as it was, and A, C, D is held until the pointer leaves. A later refresh
// replaces the held rows, or drops them if its order matches the rows shown.
void ApplicationsListView::applyRows(std::vector<ApplicationRowPresentation> rows) {
    // Rows that move while the pointer is over the list would put another application under the
    // click the person is making: a new order waits until the pointer leaves.
    if (isPointerOverList_ && !sameOrder(rows_->rows(), rows)) {
        // The rows shown keep their places and take their new content; arrivals, departures and
        // moves wait.
        std::vector<ApplicationRowPresentation> inPlace = rows_->rows();
        for (ApplicationRowPresentation& shown : inPlace) {
            const auto next = std::find_if(rows.begin(), rows.end(),
                                           [&](const ApplicationRowPresentation& row) { return row.id == shown.id; });
            if (next != rows.end()) shown = *next;
        }
        rows_->apply(std::move(inPlace));
        heldRows_ = std::move(rows);
        return;
    }
    heldRows_.reset();
    rows_->apply(std::move(rows));
}

bool ApplicationsListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_->viewport()) {
        if (event->type() == QEvent::Enter) {
            // Hide counts as leaving too: opening an application's page hides the list under the
            // pointer, and the held rows should not wait for a separate leave event.
            isPointerOverList_ = true;
        } else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide) {
            isPointerOverList_ = false;
            if (heldRows_) {
                // The held rows are taken out and the optional is emptied before they are applied,
                // so they are applied once.
                std::vector<ApplicationRowPresentation> rows = std::move(*heldRows_);
                heldRows_.reset();
                rows_->apply(std::move(rows));
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ApplicationsListView::showContextMenu(const QPoint& at) {
    const QModelIndex index = list_->indexAt(at);
    if (!index.isValid() || index.row() >= static_cast<int>(rows_->rows().size())) return;
    // The record is copied because `popup()` returns at once and the rows may change while the
    // menu is open. The chosen action then still concerns the application that was clicked.
    const AppRecord record = rows_->rows()[static_cast<std::size_t>(index.row())].record;
    const auto actions = model_->menu(record);
    if (actions.empty()) return;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& action : actions) {
        const auto kind = action.kind;
        menu->addAction(QtSymbolIcons::icon(action.systemImage), localized(action.title), this,
                        [this, kind, record] { model_->perform(kind, record); });
    }
    menu->popup(list_->viewport()->mapToGlobal(at));
}

// Any open detail page is closed first, so there is at most one and the new one lands at
// `detailPage`. The closing `refresh()` brings it to the front and hides the header.
void ApplicationsListView::openApplication(const AppRecord& record) {
    closeApplication();
    detail_ = new AppDetailView(record, services_, alerts_, model_->list().isHiddenApple(record), stack_);
    detail_->model().openEditor = openEditor_;
    // Closing waits for the next turn, so the detail view is not taken off the stack while its own
    // callback is still running.
    detail_->onBack = [this] { QTimer::singleShot(0, this, [this] { closeApplication(); }); };
    stack_->addWidget(detail_);
    refresh();
}

void ApplicationsListView::closeApplication() {
    if (!detail_) return;
    stack_->removeWidget(detail_);
    detail_->deleteLater();
    // Must be null before `refresh()`, which reads it to decide between the detail page and the
    // model's content.
    detail_ = nullptr;
    refresh();
}

}  // namespace harrowmet
