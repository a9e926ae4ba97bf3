/*
 * Mirrors the engine's pending pairing requests into a keyed list model, one row per device id,
 * and serves each row's id, name and public key by role.
 */
#include "QuorlinHost/Presenters/PendingDevicesModel.hpp"

namespace quorlin {

void PendingDevicesModel::setPendingDevices(const std::vector<PairingRequest>& devices) {
    std::vector<PendingDeviceRow> rows;
    rows.reserve(devices.size());
    for (const auto& device : devices)
        rows.push_back({device.deviceID, device.deviceName, device.publicKey});
    // update diffs against the rows already shown, so a device that is still listed keeps its
    // delegate.
    update(std::move(rows));
}

QVariant PendingDevicesModel::data(const QModelIndex& index, int role) const {
    const auto* row = rowAt(index);
    if (!row)
        return {};
    switch (role) {
    case DeviceIDRole:
        return QString::fromStdString(row->deviceID.string());
    case Qt::DisplayRole:
    case DeviceNameRole:
        return QString::fromStdString(row->deviceName);
    case PublicKeyRole:
        // Copies the key's bytes into a QByteArray of the same length.
        return QByteArray(reinterpret_cast<const char*>(row->publicKey.data()),
                          static_cast<qsizetype>(row->publicKey.size()));
    default:
        return {};
    }
}

QHash<int, QByteArray> PendingDevicesModel::roleNames() const {
    return {{DeviceIDRole, "deviceId"}, {DeviceNameRole, "deviceName"}, {PublicKeyRole, "publicKey"}};
}

} // namespace quorlin
