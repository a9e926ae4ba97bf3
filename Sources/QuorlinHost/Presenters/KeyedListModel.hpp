#pragma once

#include "QuorlinCore/Coding/Uuid.hpp"

#include <QAbstractListModel>

#include <algorithm>
#include <utility>
#include <vector>

namespace quorlin {

// A list model of rows keyed by an identifier, brought to each new list by difference: a row
// whose key stays keeps its place in the view (and its delegate, with the delegate's hover
// state), rows that go are removed, new ones inserted, moved ones moved, and only rows whose
// contents changed report a change. `Row` has `key()` and `==`.
template <class Row> class KeyedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // A flat list: only the root has rows.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    // The rows as the view has been told of them.
    const std::vector<Row>& rows() const { return rows_; }

    // Makes the rows equal to `next`, in its order.
    void update(std::vector<Row> next) {
        removeRowsNotIn(next);
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (i < rows_.size() && rows_[i].key() == next[i].key()) {
                replace(i, std::move(next[i]));
                continue;
            }
            const auto later =
                std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(std::min(i, rows_.size())),
                             rows_.end(), [&](const Row& row) { return row.key() == next[i].key(); });
            if (later != rows_.end()) {
                const auto from = static_cast<int>(later - rows_.begin());
                const auto to = static_cast<int>(i);
                beginMoveRows({}, from, from, {}, to);
                std::rotate(rows_.begin() + to, later, later + 1);
                endMoveRows();
                replace(i, std::move(next[i]));
            } else {
                beginInsertRows({}, static_cast<int>(i), static_cast<int>(i));
                rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), std::move(next[i]));
                endInsertRows();
            }
        }
        // Left over only when a key repeats in the old list more often than in the new one.
        if (rows_.size() > next.size()) {
            beginRemoveRows({}, static_cast<int>(next.size()), static_cast<int>(rows_.size()) - 1);
            rows_.resize(next.size());
            endRemoveRows();
        }
    }

protected:
    // The row at `index`, or none for an index outside the list.
    const Row* rowAt(const QModelIndex& index) const {
        if (!index.isValid() || index.parent().isValid() || index.row() < 0 ||
            static_cast<std::size_t>(index.row()) >= rows_.size())
            return nullptr;
        return &rows_[static_cast<std::size_t>(index.row())];
    }

private:
    void replace(std::size_t i, Row row) {
        if (rows_[i] == row)
            return;
        rows_[i] = std::move(row);
        const auto changed = index(static_cast<int>(i));
        emit dataChanged(changed, changed);
    }

    // Removes, from the end backwards, each run of rows whose key the new list lacks.
    void removeRowsNotIn(const std::vector<Row>& next) {
        const auto kept = [&](const Row& row) {
            return std::any_of(next.begin(), next.end(), [&](const Row& n) { return n.key() == row.key(); });
        };
        auto last = static_cast<int>(rows_.size()) - 1;
        while (last >= 0) {
            if (kept(rows_[static_cast<std::size_t>(last)])) {
                --last;
                continue;
            }
            auto first = last;
            while (first > 0 && !kept(rows_[static_cast<std::size_t>(first - 1)]))
                --first;
            beginRemoveRows({}, first, last);
            rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
            endRemoveRows();
            last = first - 1;
        }
    }

    std::vector<Row> rows_;
};

} // namespace quorlin
