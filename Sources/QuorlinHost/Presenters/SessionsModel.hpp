#pragma once

#include "QuorlinCore/Messages/SessionSummary.hpp"
#include "QuorlinHost/Presenters/KeyedListModel.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorlin {

// One session as its row shows it; `focused` marks the session a clicked notification named.
struct SessionRow {
    Uuid id;
    std::string title;
    std::string workingDirectory;
    bool focused = false;

    const Uuid& key() const { return id; }
    bool operator==(const SessionRow&) const = default;
};

// The host's sessions, in the engine's order, one row per session id.
class SessionsModel final : public KeyedListModel<SessionRow> {
    Q_OBJECT
public:
    enum Role { SessionIDRole = Qt::UserRole + 1, TitleRole, WorkingDirectoryRole, FocusedRole };

    using KeyedListModel::KeyedListModel;

    // A focused id that no listed session has highlights no row.
    void setSessions(const std::vector<SessionSummary>& sessions,
                     const std::optional<Uuid>& focusedSessionID);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

} // namespace quorlin
