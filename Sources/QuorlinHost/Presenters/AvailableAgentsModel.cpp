/*
 * Builds one launch tile per installed agent kind, in the order of `allAgentKinds`, and serves
 * each tile's executable name and display name to the view's roles. `probe` hands a complete new
 * row list to `update`, and the rows are keyed by kind.
 */
#include "QuorlinHost/Presenters/AvailableAgentsModel.hpp"

namespace quorlin {

void AvailableAgentsModel::probe(const std::function<bool(AgentKind)>& isInstalled) {
    std::vector<AgentTileRow> rows;
    for (const auto kind : allAgentKinds) {
        // `isInstalled` is called once per kind on each probe; a kind it rejects gets no row.
        if (isInstalled(kind))
            rows.push_back({kind, std::string(displayName(kind))});
    }
    update(std::move(rows));
}

QVariant AvailableAgentsModel::data(const QModelIndex& index, int role) const {
    const auto* row = rowAt(index);
    if (!row)
        return {};
    switch (role) {
    // The `kind` role carries the executable name, not the display name.
    case KindRole: {
        const auto raw = executableName(row->kind);
        return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
    }
    case Qt::DisplayRole:
    // Both roles give the same text.
    case DisplayNameRole:
        return QString::fromStdString(row->displayName);
    default:
        return {};
    }
}

QHash<int, QByteArray> AvailableAgentsModel::roleNames() const {
    return {{KindRole, "kind"}, {DisplayNameRole, "displayName"}};
}

} // namespace quorlin
