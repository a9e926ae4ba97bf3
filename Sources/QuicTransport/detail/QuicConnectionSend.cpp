// Turning a QuicConnection's queued bytes and control frames into GSO trains of packets.
#include "QuicTransport/detail/QuicConnection.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/UdpSocket.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace quictransport::detail {
namespace {

// GSO trains written in one go before other connections and incoming datagrams get a turn.
constexpr std::size_t maxTrainsPerFlush = 16;
// Pieces of the send buffer offered to ngtcp2 per packet; writes are large, so few are needed.
constexpr std::size_t maxVectors = 16;

} // namespace

// Posts at most one flush at a time. The weak pointer means a connection destroyed before the post
// runs is never touched. The flag is cleared before flush runs, so flush itself may queue the next
// one.
void QuicConnection::queueFlush() {
    if (flushQueued_) {
        return;
    }
    flushQueued_ = true;
    boost::asio::post(core_.io(), [weak = weak_from_this()] {
        if (auto me = weak.lock()) {
            me->flushQueued_ = false;
            me->flush();
        }
    });
}

// A negative count means no stream data went into the packet. Writing any frame, even an empty
// one, means the opening frame is no longer needed. The finish completion fires once the FIN is
// out.
void QuicConnection::accountStream(ngtcp2_ssize written, bool withFin) {
    if (written < 0) {
        return;
    }
    tx_.markSent(static_cast<std::size_t>(written));
    needOpeningFrame_ = false;
    // FIN was asked for only together with every unsent byte, so it went out iff they all did.
    if (withFin && !tx_.hasUnsent()) {
        finSent_ = true;
        finalSize_ = tx_.endOffset();
        finWithData_ = written > 0;
        if (finishWaiter_) {
            finishWaiter_->first.complete({});
            finishWaiter_.reset();
        }
    }
}

// Checks the socket first: if it is blocked, one writable wait is registered and the timer stays
// armed for ngtcp2's timeouts. Otherwise packets are packed into GSO trains. The packets per train
// follow the send quantum divided by the packet size, clamped to at least 1 and to the socket's
// limits. For example, a quantum of 12,000 with 1,200-byte packets gives 10, while a quantum of
// 600 gives 0, which is raised to 1.
void QuicConnection::flush() {
    if (!isLive()) {
        return;
    }
    if (socket_->blocked()) {
        if (!waitingWritable_) {
            waitingWritable_ = true;
            socket_->whenWritable([weak = weak_from_this()] {
                if (auto me = weak.lock()) {
                    me->waitingWritable_ = false;
                    me->queueFlush();
                }
            });
        }
        armTimer();
        return;
    }
    ngtcp2_conn* conn = conn_.get();
    std::uint8_t* const buffer = core_.sendBuffer();
    const std::size_t maxPacket = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    const std::size_t pathMax = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    const std::size_t maxPackets =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / maxPacket, 1,
                                std::min(UdpSocket::maxSegments, UdpSocket::maxGsoBytes / maxPacket));
    // Candidate DATAGRAM frames go out first, in packets of their own.
    writeControl(monotonicNow());
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn, &stat);
    // ngtcp2 0.12 paces by a 333 ms guess until the first RTT sample, which holds every
    // handshake flight back by ~22 ms; pacing starts once a real sample exists.
    const bool pace = stat.first_rtt_sample_ts != UINT64_MAX;

    // packetPath is where ngtcp2 put the latest packet; trainPath is the path of the train being
    // built in buffer.
    ngtcp2_path_storage packetPath;
    ngtcp2_path_storage trainPath;
    ngtcp2_path_storage_zero(&packetPath);
    ngtcp2_path_storage_zero(&trainPath);
    std::size_t used = 0;
    std::size_t count = 0;
    std::size_t segment = 0;
    std::size_t trains = 0;
    bool offerStream = true;
    std::uint64_t now = monotonicNow();
    const auto sendCurrent = [&] {
        if (count != 0) {
            sendTrain(trainPath.path, {buffer, used}, segment);
            used = 0;
            count = 0;
        }
    };

    for (;;) {
        std::array<ngtcp2_vec, maxVectors> vectors{};
        std::size_t vectorCount = 0;
        std::int64_t streamId = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        bool withFin = false;
        // Offers stream data only within both connection and stream credit. The FIN rides along
        // only when the offered vectors cover every unsent byte.
        if (offerStream && streamId_ >= 0 && streamHandedOut_ && !sendShut_ && !streamClosed_) {
            if (tx_.hasUnsent()) {
                if (ngtcp2_conn_get_max_data_left(conn) > 0 &&
                    ngtcp2_conn_get_max_stream_data_left(conn, streamId_) > 0) {
                    bool coversAll = false;
                    vectorCount = tx_.unsent(vectors.data(), vectors.size(), coversAll);
                    streamId = streamId_;
                    withFin = finRequested_ && !finSent_ && coversAll;
                }
            } else if ((finRequested_ && !finSent_) || needOpeningFrame_) {
                streamId = streamId_;
                withFin = finRequested_ && !finSent_;
            }
        }
        if (withFin) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize written = -1;
        ngtcp2_pkt_info info{};
        const ngtcp2_ssize size =
            ngtcp2_conn_writev_stream(conn, &packetPath.path, &info, buffer + used, maxPacket, &written,
                                      flags, streamId, vectors.data(), vectorCount, now);
        // With WRITE_MORE, the packet is still open but stream bytes were already consumed, so
        // they are accounted before more frames are added. STREAM_DATA_BLOCKED stops offering the
        // stream so other frames can still be written.
        if (size < 0) {
            if (size == NGTCP2_ERR_WRITE_MORE) {
                accountStream(written, withFin);
                continue;
            }
            if (size == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                offerStream = false;
                continue;
            }
            if (size == NGTCP2_ERR_STREAM_SHUT_WR || size == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // The peer stopped reading; what is queued will never be delivered.
                sendShut_ = true;
                for (auto& pending : writes_) {
                    pending.completion.complete(make_error_code(Errc::streamStopped));
                }
                writes_.clear();
                if (finishWaiter_) {
                    finishWaiter_->first.complete(make_error_code(Errc::streamStopped));
                    finishWaiter_.reset();
                }
                offerStream = false;
                continue;
            }
            // Any other error first sends the train already built, then closes the connection.
            sendCurrent();
            ngtcp2_connection_close_error close;
            ngtcp2_connection_close_error_set_transport_error_liberr(&close, static_cast<int>(size), nullptr,
                                                                     0);
            closeWithError(close, make_error_code(Errc::internalError));
            return;
        }
        accountStream(written, withFin);
        // A size of zero means ngtcp2 has nothing more to send now.
        if (size == 0) {
            sendCurrent();
            break;
        }
        const auto length = static_cast<std::size_t>(size);
        // GSO sends equal segments, only the last may be shorter, all on one path.
        if (count != 0 && (length > segment || !ngtcp2_path_eq(&trainPath.path, &packetPath.path))) {
            const std::size_t start = used;
            sendTrain(trainPath.path, {buffer, used}, segment);
            std::memmove(buffer, buffer + start, length);
            used = 0;
            count = 0;
        }
        if (count == 0) {
            ngtcp2_path_copy(&trainPath.path, &packetPath.path);
            segment = length;
        }
        used += length;
        ++count;
        // A shorter packet ends the train; a path MTU probe travels alone.
        const bool full = count >= maxPackets;
        // A packet above the path's maximum payload size is a path MTU probe, so it travels alone.
        if (full || length < segment || segment > pathMax) {
            sendCurrent();
        }
        // Each full train updates the pacing time when pacing is on. After 16 trains the loop
        // yields by posting another flush.
        if (full) {
            ++trains;
            if (pace) {
                ngtcp2_conn_update_pkt_tx_time(conn, now);
            }
            if (trains >= maxTrainsPerFlush) {
                queueFlush();
                break;
            }
            now = monotonicNow();
        }
    }
    // Records the last send time for pacing, settles the writes the sent data allows, and arms the
    // timer for ngtcp2's next expiry.
    if (pace) {
        ngtcp2_conn_update_pkt_tx_time(conn, now);
    }
    completeWrites();
    armTimer();
}

} // namespace quictransport::detail
