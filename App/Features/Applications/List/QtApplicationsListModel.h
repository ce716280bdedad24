#pragma once

#include <QAbstractListModel>

#include <vector>

#include "Features/Applications/List/ApplicationRow.h"

namespace harrowmet {

/// The rows of the applications list for a QListView. The rows are computed by the page model once
/// per refresh and handed over whole; `apply` turns the difference into removals, moves, insertions
/// and changes keyed by the application's identity, so scroll position and selection survive.
/// `data()` only reads what was computed.
class QtApplicationsListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit QtApplicationsListModel(QObject* parent = nullptr);

    void apply(std::vector<ApplicationRowPresentation> rows);
    const std::vector<ApplicationRowPresentation>& rows() const { return rows_; }
    /// The row of an identity, or -1.
    int rowOf(const AppIdentity& identity) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    /// Operations counted over every apply since the model was made (for tests).
    struct Changes {
        int inserted = 0;
        int removed = 0;
        int moved = 0;
        int changed = 0;
    };
    Changes totalChanges() const { return totalChanges_; }

private:
    std::vector<ApplicationRowPresentation> rows_;
    Changes totalChanges_;
};

}  // namespace harrowmet
