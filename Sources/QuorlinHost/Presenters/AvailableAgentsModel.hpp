#pragma once

#include "QuorlinCore/Agent/AgentKind.hpp"
#include "QuorlinHost/Presenters/KeyedListModel.hpp"

#include <functional>
#include <string>
#include <vector>

namespace quorlin {

// One launch tile: an agent whose tool is installed.
struct AgentTileRow {
    AgentKind kind;
    std::string displayName;

    const AgentKind& key() const { return kind; }
    bool operator==(const AgentTileRow&) const = default;
};

// The agents whose tools are found on disk, in the order of every kind, one tile per kind.
class AvailableAgentsModel final : public KeyedListModel<AgentTileRow> {
    Q_OBJECT

public:
    enum Role { KindRole = Qt::UserRole + 1, DisplayNameRole };

    using KeyedListModel::KeyedListModel;

    // Asks `isInstalled` about every kind, now; nothing is remembered from the last time.
    void probe(const std::function<bool(AgentKind)>& isInstalled);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

} // namespace quorlin
