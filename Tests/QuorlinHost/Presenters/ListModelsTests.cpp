/*
 * Checks the roles the three list models hand to their views: which session is highlighted as
 * focused, what a pending device row carries, and how a remote host row is labelled.
 */
#include "QuorlinHost/Presenters/PendingDevicesModel.hpp"
#include "QuorlinHost/Presenters/RemoteHostsModel.hpp"
#include "QuorlinHost/Presenters/SessionsModel.hpp"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace quorlin {
namespace {

// A terminal session in /home/me with the final flag true; only id and title vary between rows.
SessionSummary session(const Uuid& id, std::string title) {
    return {id, std::move(title), SessionKind::terminal, "/home/me", true};
}

std::vector<bool> focusedRows(const SessionsModel& model) {
    std::vector<bool> focused;
    for (int i = 0; i < model.rowCount(); ++i)
        focused.push_back(model.data(model.index(i), SessionsModel::FocusedRole).toBool());
    return focused;
}

TEST(SessionsModel, HighlightsOnlyAListedFocusedSession) {
    const auto a = Uuid::random();
    const auto b = Uuid::random();
    const std::vector<SessionSummary> sessions{session(a, "zsh"), session(b, "Codex")};
    SessionsModel model;

    model.setSessions(sessions, std::nullopt);
    EXPECT_EQ(focusedRows(model), (std::vector<bool>{false, false}));

    // The spy starts after the unfocused load, so it counts only what making b the focus emits:
    // one dataChanged.
    const QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setSessions(sessions, b);
    EXPECT_EQ(focusedRows(model), (std::vector<bool>{false, true}));
    ASSERT_EQ(changed.count(), 1);

    // A focus id that matches no listed session highlights nothing.
    model.setSessions(sessions, Uuid::random());
    EXPECT_EQ(focusedRows(model), (std::vector<bool>{false, false}));

    EXPECT_EQ(model.data(model.index(1), SessionsModel::SessionIDRole).toString().toStdString(), b.string());
    EXPECT_EQ(model.data(model.index(1), SessionsModel::TitleRole).toString(), "Codex");
    EXPECT_EQ(model.data(model.index(1), SessionsModel::WorkingDirectoryRole).toString(), "/home/me");
    // QML reaches the flag under the role name "focused".
    EXPECT_EQ(model.roleNames().value(SessionsModel::FocusedRole), "focused");
}

TEST(PendingDevicesModel, RowsCarryWhatDenyAndApprovePassOn) {
    const auto id = Uuid::random();
    PendingDevicesModel model;
    model.setPendingDevices({PairingRequest{id, "Ana's iPhone", Bytes{1, 2, 0, 255}, std::nullopt}});
    ASSERT_EQ(model.rowCount(), 1);
    const auto index = model.index(0);
    EXPECT_EQ(model.data(index, PendingDevicesModel::DeviceIDRole).toString().toStdString(), id.string());
    EXPECT_EQ(model.data(index, PendingDevicesModel::DeviceNameRole).toString(),
              QString::fromUtf8("Ana's iPhone"));
    // The explicit length keeps the embedded zero byte, so all four key bytes, 0 and 255 included,
    // must come back unchanged.
    EXPECT_EQ(model.data(index, PendingDevicesModel::PublicKeyRole).toByteArray(),
              QByteArray("\x01\x02\x00\xff", 4));
    // Row 1 does not exist, so the model answers with an invalid QVariant rather than a value.
    EXPECT_FALSE(model.data(model.index(1), PendingDevicesModel::DeviceNameRole).isValid());
}

TEST(RemoteHostsModel, RowsShowNameAndConnectionLine) {
    RemoteHostConfig host{
        Uuid::random(), "build box", false,
        ConnectionConfig::sshTunnelToHTTP({"build-box", std::nullopt, 8080, 18080}, "http://x/"),
        std::nullopt};
    RemoteHostsModel model;
    model.setRemoteHosts({host});
    const auto index = model.index(0);
    EXPECT_EQ(model.data(index, RemoteHostsModel::NameRole).toString(), "build box");
    // This is the same label hostConnectionLabel gives, with no user because none is set.
    EXPECT_EQ(model.data(index, RemoteHostsModel::ConnectionLabelRole).toString(),
              QString::fromUtf8("SSH HTTP · build-box:8080"));
    EXPECT_EQ(model.data(index, RemoteHostsModel::HostIDRole).toString().toStdString(), host.id.string());
}

} // namespace
} // namespace quorlin
