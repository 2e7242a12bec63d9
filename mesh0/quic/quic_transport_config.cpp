#include "mesh0/quic/quic_transport_config.hpp"

namespace qf::mesh0 {

void quic_transport_config(ngtcp2_settings& settings, ngtcp2_transport_params& params, std::uint64_t now) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  // BBR; the library starts it with its own initial window (ten packets),
  // it has no setting for 240000 bytes.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  // A dial that cannot complete its handshake gives up after the idle time.
  settings.handshake_timeout = kQuicIdleTimeout;

  ngtcp2_transport_params_default(&params);
  params.max_idle_timeout = kQuicIdleTimeout;
  params.initial_max_stream_data_bidi_local = kQuicStreamWindow;
  params.initial_max_stream_data_bidi_remote = kQuicStreamWindow;
  params.initial_max_stream_data_uni = kQuicStreamWindow;
  params.initial_max_data = kQuicConnWindow;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = kQuicPeerUniStreams;
  // Announcing a datagram frame size turns the datagram extension on. The
  // library hands datagrams over as they arrive, so the 2 MiB receive
  // buffer is the inbound queue; the send window is bounded by the peer's
  // flow control (2 MiB) and by the 256 KiB datagram send buffer.
  params.max_datagram_frame_size = kQuicMaxDatagramFrame;
}

}  // namespace qf::mesh0
