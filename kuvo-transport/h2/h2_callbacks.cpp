#include "kuvo-transport/h2/h2_callbacks.h"

#include <cstring>
#include <string>

namespace kuvo_transport::h2_detail {

namespace {

Core& core_of(void* user_data) { return *static_cast<Core*>(user_data); }

StreamRec* rec_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<StreamRec*>(nghttp2_session_get_stream_user_data(session, id));
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (StreamRec* rec = rec_of(session, frame->hd.stream_id)) rec->partial = H2Response{};
  return 0;
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
  StreamRec* rec = rec_of(session, frame->hd.stream_id);
  if (!rec || !rec->partial) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int status = 0;
    for (char c : v) status = status * 10 + (c - '0');  // the library checked it is three digits
    rec->partial->status = status;
  } else {
    rec->partial->headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

void end_of_data(Core& core, StreamRec& rec) {
  rec.eof = true;
  core.wake(rec.recv_waker);
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  Core& core = core_of(user_data);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        core.peer_max_streams =
            nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        if (!core.settings_received) {
          core.settings_received = true;
          core.handshake_notify.notify_one();
        }
        core.readiness_changed();
      }
      break;
    case NGHTTP2_GOAWAY:
      core.goaway_received = true;
      core.goaway_code = frame->goaway.error_code;
      core.goaway_last_stream = frame->goaway.last_stream_id;
      core.readiness_changed();
      break;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        core.ping_outstanding = false;
        core.pong_notify.notify_one();
      }
      break;
    case NGHTTP2_HEADERS:
      if (StreamRec* rec = rec_of(session, frame->hd.stream_id)) {
        if (rec->partial && !rec->response) {
          if (rec->partial->status >= 200) {
            rec->response = std::move(rec->partial);
            rec->response_notify.notify_one();
          }
          rec->partial.reset();
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) end_of_data(core, *rec);
      }
      break;
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (StreamRec* rec = rec_of(session, frame->hd.stream_id)) end_of_data(core, *rec);
      }
      break;
    default: break;
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user_data) {
  Core& core = core_of(user_data);
  StreamRec* rec = rec_of(session, id);
  if (!rec) return 0;
  rec->received += len;
  if (rec->dropped) {
    core.give_credit(*rec, len);
    return 0;
  }
  // The library's buffer is gone after this call. Frames that arrive in one read join
  // the chunk before them while the reader has not taken it: a bulk download then
  // reaches the reader in a few large chunks rather than one per frame or record piece.
  if (rec->chunks.empty() || rec->chunks.back().size() + len > kJoinedChunk) {
    if (rec->spare_chunks.empty()) {
      rec->chunks.emplace_back(data, data + len);
    } else {
      rec->chunks.push_back(std::move(rec->spare_chunks.back()));
      rec->spare_chunks.pop_back();
      rec->chunks.back().assign(data, data + len);
    }
  } else {
    // Growing by four at a time: few bytes are copied twice, and a chunk never holds
    // much more room than data while it waits for a slow reader.
    auto& chunk = rec->chunks.back();
    const std::size_t size = chunk.size() + len;
    if (chunk.capacity() < size) chunk.reserve(std::min(kJoinedChunk, 4 * size));
    chunk.insert(chunk.end(), data, data + len);
  }
  core.wake(rec->recv_waker);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user_data) {
  Core& core = core_of(user_data);
  auto rec = core.find(id);
  if (!rec) return 0;
  rec->closed = true;
  rec->send_closed = true;
  // A reset, or a close that never carried the end of the peer's data (or no response).
  // Streams the node never took up under its GOAWAY fail with the GOAWAY's code.
  if (!rec->eof || !rec->response) {
    core.fail_stream(*rec, core.goaway_received && id > core.goaway_last_stream
                               ? H2Error::go_away(core.goaway_code)
                               : H2Error::reset(error_code));
  }
  core.wake(rec->capacity_waker);
  core.streams.erase(id);
  core.readiness_changed();
  // The session also closes streams while it sends (our reset, our end after the
  // node's), after this step's check for a connection with nothing left: look again.
  core.kick.notify_one();
  return 0;
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  Core& core = core_of(user_data);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    core.local_goaway_code = frame->goaway.error_code;
  } else if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code != kH2NoError &&
             frame->rst_stream.error_code != kH2Cancel) {
    // A peer that keeps making us reset streams for its errors is cut off.
    if (++core.local_error_resets > core.settings.max_local_error_resets && !core.terminating) {
      core.terminating = true;
      nghttp2_session_terminate_session(session, kH2EnhanceYourCalm);
    }
  }
  return 0;
}

}  // namespace

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto* rec = static_cast<StreamRec*>(source->ptr);
  const std::size_t n = std::min(length, rec->buffered());
  if (n > 0) std::memcpy(buf, rec->out.data() + rec->out_pos, n);
  rec->out_pos += n;
  if (rec->out_pos == rec->out.size()) {
    rec->out.clear();
    rec->out_pos = 0;
  } else if (rec->out_pos > 65536) {
    rec->out.erase(rec->out.begin(), rec->out.begin() + static_cast<std::ptrdiff_t>(rec->out_pos));
    rec->out_pos = 0;
  }
  if (rec->buffered() == 0) {
    if (rec->end_queued) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      rec->send_closed = true;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

nghttp2_session* new_session(Core& core) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Credit goes back as the streams' readers take the data, not as it arrives.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new2(&session, cbs, &core, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, core.settings.header_table_size},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, core.settings.enable_push},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, core.settings.initial_window_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, core.settings.max_header_list_size},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, core.settings.connection_window);
  return session;
}

}  // namespace kuvo_transport::h2_detail
