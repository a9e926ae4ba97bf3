/*
 * Mirrors the engine's sessions into a keyed list model, one row per session id. Each row's id,
 * title, working directory and focused flag are served by role.
 */
#include "QuorlinHost/Presenters/SessionsModel.hpp"

namespace quorlin {

void SessionsModel::setSessions(const std::vector<SessionSummary>& sessions,
                                const std::optional<Uuid>& focusedSessionID) {
    std::vector<SessionRow> rows;
    rows.reserve(sessions.size());
    for (const auto& session : sessions)
        rows.push_back({session.id, session.title, session.workingDirectory, focusedSessionID == session.id});
    update(std::move(rows));
}

QVariant SessionsModel::data(const QModelIndex& index, int role) const {
    const auto* row = rowAt(index);
    if (!row)
        return {};
    switch (role) {
    case SessionIDRole:
        return QString::fromStdString(row->id.string());
    case Qt::DisplayRole:
    case TitleRole:
        return QString::fromStdString(row->title);
    case WorkingDirectoryRole:
        return QString::fromStdString(row->workingDirectory);
    case FocusedRole:
        return row->focused;
    default:
        return {};
    }
}

QHash<int, QByteArray> SessionsModel::roleNames() const {
    return {{SessionIDRole, "sessionId"},
            {TitleRole, "title"},
            {WorkingDirectoryRole, "workingDirectory"},
            {FocusedRole, "focused"}};
}

} // namespace quorlin
