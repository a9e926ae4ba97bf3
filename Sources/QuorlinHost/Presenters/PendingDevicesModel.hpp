#pragma once

#include "QuorlinCore/Messages/PairingRequest.hpp"
#include "QuorlinHost/Presenters/KeyedListModel.hpp"

#include <string>
#include <vector>

namespace quorlin {

// One device waiting for the user's decision, as its row shows and its buttons pass on.
struct PendingDeviceRow {
    Uuid deviceID;
    std::string deviceName;
    Bytes publicKey;

    const Uuid& key() const { return deviceID; }
    bool operator==(const PendingDeviceRow&) const = default;
};

// The devices waiting for approval, in the engine's order, one row per device id.
class PendingDevicesModel final : public KeyedListModel<PendingDeviceRow> {
    Q_OBJECT
public:
    enum Role { DeviceIDRole = Qt::UserRole + 1, DeviceNameRole, PublicKeyRole };

    using KeyedListModel::KeyedListModel;

    // Brings the rows to the engine's published list.
    void setPendingDevices(const std::vector<PairingRequest>& devices);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

} // namespace quorlin
