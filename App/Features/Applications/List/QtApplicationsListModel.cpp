/*
 * Brings the stored rows in line with a new list through small edits instead of a model reset.
 * Identities missing from the new list go first; the new order is then walked from the top, so
 * after step i the rows 0 to i match it. Structural edits sit between Qt's begin and end calls,
 * which is how an attached view keeps its persistent indexes right. Painting and the data roles
 * read the same vector.
 */
#include "Features/Applications/List/QtApplicationsListModel.h"

#include <unordered_set>

#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

QtApplicationsListModel::QtApplicationsListModel(QObject* parent) : QAbstractListModel(parent) {}

int QtApplicationsListModel::rowOf(const AppIdentity& identity) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == identity) return static_cast<int>(i);
    return -1;
}

// Relies on identities being unique within a list, as rows are matched by identity alone.
void QtApplicationsListModel::apply(std::vector<ApplicationRowPresentation> next) {
    std::unordered_set<AppIdentity> wanted;
    for (const auto& row : next) wanted.insert(row.id);

    // Removals, from the end so indices stay valid.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
        if (wanted.contains(rows_[static_cast<std::size_t>(i)].id)) continue;
        beginRemoveRows({}, i, i);
        rows_.erase(rows_.begin() + i);
        endRemoveRows();
        ++totalChanges_.removed;
    }
    // Then walk the new order: move, insert or update in place.
    for (std::size_t i = 0; i < next.size(); ++i) {
        const int at = static_cast<int>(i);
        if (i < rows_.size() && rows_[i].id == next[i].id) {
            // Equal rows emit nothing, so a refresh without differences causes no repaint.
            if (!(rows_[i] == next[i])) {
                rows_[i] = std::move(next[i]);
                Q_EMIT dataChanged(index(at), index(at));
                ++totalChanges_.changed;
            }
            continue;
        }
        int found = -1;
        // Rows before i are settled, so the search starts after it. Going from A B C to C A B, C
        // is found at 2 and moved to 0; A and B then match where they are, which makes one move in
        // total.
        for (std::size_t j = i + 1; j < rows_.size(); ++j)
            if (rows_[j].id == next[i].id) {
                found = static_cast<int>(j);
                break;
            }
        if (found >= 0) {
            // found is greater than at, so rows move upwards only and the destination is simply
            // the final row. Qt counts a downward destination differently.
            beginMoveRows({}, found, found, {}, at);
            ApplicationRowPresentation moved = std::move(rows_[static_cast<std::size_t>(found)]);
            rows_.erase(rows_.begin() + found);
            rows_.insert(rows_.begin() + at, std::move(moved));
            endMoveRows();
            ++totalChanges_.moved;
            if (!(rows_[i] == next[i])) {
                rows_[i] = std::move(next[i]);
                Q_EMIT dataChanged(index(at), index(at));
                ++totalChanges_.changed;
            }
        } else {
            beginInsertRows({}, at, at);
            rows_.insert(rows_.begin() + at, std::move(next[i]));
            endInsertRows();
            ++totalChanges_.inserted;
        }
    }
}

int QtApplicationsListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant QtApplicationsListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const ApplicationRowPresentation& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole: return QString::fromStdString(row.name);
        // Origin and chips are painted by the delegate, so assistive tools learn of them through
        // this text.
        case Qt::AccessibleTextRole: {
            QStringList parts{QString::fromStdString(row.name), QString::fromStdString(row.bundleIdentifier)};
            if (row.origin) parts << localized(*row.origin);
            for (const RowChip& chip : row.chips) parts << localized(chip.text);
            return parts.join(QStringLiteral(", "));
        }
        case Qt::ToolTipRole: {
            QStringList helps;
            for (const RowChip& chip : row.chips)
                if (chip.help) helps << localized(*chip.help);
            return helps.isEmpty() ? QVariant() : QVariant(helps.join(QStringLiteral("\n")));
        }
        default: return {};
    }
}

}  // namespace harrowmet
