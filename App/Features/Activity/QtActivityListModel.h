#pragma once

#include <QAbstractListModel>

#include <vector>

#include "Features/Activity/ActivityFeedModel.h"

namespace harrowmet {

/// The feed's rows for a QListView, keyed by group id: a new set of rows becomes moves, inserts,
/// removals and changes, so the view keeps its selection and current row through every regrouping.
class QtActivityListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    /// The row's index into `row()`.
    static constexpr int rowRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    void setRows(const std::vector<ActivityGroupRow>& rows);
    const ActivityGroupRow& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<ActivityGroupRow> rows_;
};

}  // namespace harrowmet
