/*
 * Mirrors the configured remote hosts into a keyed list model, one row per host id. Each row's
 * connection line is computed up front, so the view reads id, name and label by role.
 */
#include "QuorlinHost/Presenters/RemoteHostsModel.hpp"

#include "QuorlinHost/Presenters/HostConnectionLabel.hpp"

namespace quorlin {

void RemoteHostsModel::setRemoteHosts(const std::vector<RemoteHostConfig>& hosts) {
    std::vector<RemoteHostRow> rows;
    rows.reserve(hosts.size());
    for (const auto& host : hosts)
        rows.push_back({host.id, host.name, hostConnectionLabel(host.connection)});
    // Renaming a host or changing its connection changes only that row's data; its place and its
    // delegate stay.
    update(std::move(rows));
}

QVariant RemoteHostsModel::data(const QModelIndex& index, int role) const {
    const auto* row = rowAt(index);
    if (!row)
        return {};
    switch (role) {
    case HostIDRole:
        return QString::fromStdString(row->id.string());
    case Qt::DisplayRole:
    case NameRole:
        return QString::fromStdString(row->name);
    case ConnectionLabelRole:
        return QString::fromStdString(row->connectionLabel);
    default:
        return {};
    }
}

QHash<int, QByteArray> RemoteHostsModel::roleNames() const {
    return {{HostIDRole, "hostId"}, {NameRole, "name"}, {ConnectionLabelRole, "connectionLabel"}};
}

} // namespace quorlin
