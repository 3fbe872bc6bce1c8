/*
 * Turns a connection's settings into what the client announces to its peer and picks the
 * congestion controller factory. Limits the caller can tune come from the settings, while the
 * payload, datagram and connection-id limits are fixed constants.
 */
#include "kuvo-quic/transport_settings.h"

#include "kuvo-quic/new_reno.h"

namespace kuvo_quic {

const CongestionControllerFactory& congestion_factory(const TransportSettings& settings) {
  // Static, so the returned reference stays valid for later callers; a factory from the settings
  // lives only as long as some shared_ptr holds it.
  static const NewRenoFactory default_factory;
  return settings.congestion_controller ? *settings.congestion_controller : default_factory;
}

TransportParameters client_transport_parameters(const TransportSettings& settings,
                                                const ConnectionId& source) {
  TransportParameters p;
  // The count is cast to unsigned, so the duration must not be negative: -1 ms would become a huge
  // timeout.
  p.max_idle_timeout_ms = static_cast<std::uint64_t>(settings.idle_timeout.count());
  p.max_udp_payload_size = kOwnMaxUdpPayloadSize;
  p.initial_max_data = settings.connection_window;
  p.initial_max_stream_data_bidi_local = settings.stream_window;
  p.initial_max_stream_data_bidi_remote = settings.stream_window;
  p.initial_max_stream_data_uni = settings.stream_window;
  p.initial_max_streams_bidi = settings.peer_bidi_streams;
  p.initial_max_streams_uni = settings.peer_uni_streams;
  p.max_ack_delay_ms = static_cast<std::uint64_t>(settings.max_ack_delay.count());
  p.active_connection_id_limit = kOwnActiveConnectionIdLimit;
  p.initial_source_connection_id = source;
  p.disable_active_migration = true;
  p.max_datagram_frame_size = kOwnMaxDatagramFrameSize;
  return p;
}

}  // namespace kuvo_quic
