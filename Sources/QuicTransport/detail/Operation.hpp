#pragma once

#include "QuicTransport/detail/Completion.hpp"
#include "QuicTransport/detail/EndpointCore.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace quictransport::detail {

// Hands an operation to the endpoint's I/O thread as start(completion, operationId). A
// cancellation request reaches target->cancel(operationId) there. When the I/O thread has
// already ended, the operation is finished at once with closed(completion).
template <typename Signature, typename Target, typename Start, typename Closed>
void launch(const std::shared_ptr<EndpointCore>& core, Completion<Signature> completion,
            const std::shared_ptr<Target>& target, Start start, Closed closed) {
    const std::uint64_t operation = core->nextOperation();
    if (target) {
        completion.onCancel([weakCore = std::weak_ptr<EndpointCore>(core),
                             weakTarget = std::weak_ptr<Target>(target), operation] {
            if (auto owner = weakCore.lock()) {
                owner->submit([weakTarget, operation] {
                    if (auto reached = weakTarget.lock()) {
                        reached->cancel(operation);
                    }
                });
            }
        });
    }
    auto holder = std::make_shared<Completion<Signature>>(std::move(completion));
    const bool queued = core->submit(
        [holder, operation, start = std::move(start)]() mutable { start(std::move(*holder), operation); });
    if (!queued) {
        closed(*holder);
    }
}

} // namespace quictransport::detail
