#pragma once

#include "QuorlinCore/Models/RemoteHostConfig.hpp"
#include "QuorlinHost/Presenters/KeyedListModel.hpp"

#include <string>
#include <vector>

namespace quorlin {

// One configured remote host as its row shows it; disabled hosts are listed like enabled ones.
struct RemoteHostRow {
    Uuid id;
    std::string name;
    std::string connectionLabel;

    const Uuid& key() const { return id; }
    bool operator==(const RemoteHostRow&) const = default;
};

// The configured remote hosts, in the settings' order, one row per host id.
class RemoteHostsModel final : public KeyedListModel<RemoteHostRow> {
    Q_OBJECT
public:
    enum Role { HostIDRole = Qt::UserRole + 1, NameRole, ConnectionLabelRole };

    using KeyedListModel::KeyedListModel;

    // Brings the rows to the engine's published list.
    void setRemoteHosts(const std::vector<RemoteHostConfig>& hosts);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

} // namespace quorlin
