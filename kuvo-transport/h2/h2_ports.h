#pragma once
// The ports of one stream as its halves see them: incoming DATA with credit to hand
// back, and outgoing DATA within the send window. Each holds the stream's lease.
#include <memory>

#include "kuvo-transport/h2/h2_state.h"
#include "kuvo-transport/h2/h2_stream_port.h"

namespace kuvo_transport::h2_detail {

std::shared_ptr<H2RecvPort> make_recv_port(std::shared_ptr<Core> core, std::shared_ptr<StreamRec> rec,
                                           std::shared_ptr<void> lease);
std::shared_ptr<H2SendPort> make_send_port(std::shared_ptr<Core> core, std::shared_ptr<StreamRec> rec,
                                           std::shared_ptr<void> lease);

}  // namespace kuvo_transport::h2_detail
