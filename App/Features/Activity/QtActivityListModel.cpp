/*
 * Keeps a flat list of group rows and turns each new set into the smallest steps a view can
 * follow. Rows that are gone leave first, then one pass from the top makes every position match
 * the new order. Each change to the stored vector sits between its begin and end call, because
 * attached views and persistent indexes are updated from those signals.
 */
#include "Features/Activity/QtActivityListModel.h"

#include <unordered_map>
#include <unordered_set>

#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

// Ids must be unique within the new rows, since they alone decide what stays. With A, B, C, D
// stored and D, A, E coming in, B and C go as one run, D moves from 1 to 0, A is already in place
// and E is inserted at 2.
void QtActivityListModel::setRows(const std::vector<ActivityGroupRow>& rows) {
    std::unordered_set<Uuid> wanted;
    wanted.reserve(rows.size());
    for (const ActivityGroupRow& r : rows) wanted.insert(r.id);
    // Rows that went, from the bottom so the indexes above stay right; runs removed together.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0;) {
        if (wanted.count(rows_[static_cast<std::size_t>(i)].id)) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !wanted.count(rows_[static_cast<std::size_t>(first - 1)].id)) --first;
        beginRemoveRows({}, first, i);
        rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
        endRemoveRows();
        i = first - 1;
    }
    // Then walk the new order: a row in place is changed if it differs, a known one is moved up,
    // a new one inserted.
    std::unordered_map<Uuid, std::size_t> position;
    position.reserve(rows_.size());
    // Taken after the removals and used only to tell known ids from new ones: the stored indexes
    // go stale with the first move or insert.
    for (std::size_t i = 0; i < rows_.size(); ++i) position[rows_[i].id] = i;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ActivityGroupRow& next = rows[i];
        if (i < rows_.size() && rows_[i].id == next.id) {
            if (!(rows_[i] == next)) {
                rows_[i] = next;
                const QModelIndex at = index(static_cast<int>(i));
                Q_EMIT dataChanged(at, at);
            }
            continue;
        }
        const auto found = position.find(next.id);
        if (found != position.end()) {
            // The group's current place: it only ever moves towards the top.
            std::size_t from = i + 1;
            while (from < rows_.size() && rows_[from].id != next.id) ++from;
            // The source lies below the destination, so the destination is also the row's final
            // index.
            beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, static_cast<int>(i));
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(from));
            rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), next);
            endMoveRows();
        } else {
            beginInsertRows({}, static_cast<int>(i), static_cast<int>(i));
            rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), next);
            endInsertRows();
        }
    }
}

int QtActivityListModel::rowCount(const QModelIndex& parent) const {
    // A list has no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant QtActivityListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const ActivityGroupRow& r = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case rowRole: return index.row();
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: {
            QString text = QString::fromStdString(r.appName);
            if (r.programName) text += QStringLiteral(" - ") + QString::fromStdString(*r.programName);
            // Only screen readers get the origin, so the drawn text stays shorter.
            if (role == Qt::AccessibleTextRole && r.origin) text += QStringLiteral(", ") + localized(*r.origin);
            return text;
        }
        case Qt::ToolTipRole: {
            QStringList parts;
            for (const LocalizedText& part : r.summary) parts << localized(part);
            return parts.join(QStringLiteral(" · "));
        }
        default: return {};
    }
}

}  // namespace harrowmet
