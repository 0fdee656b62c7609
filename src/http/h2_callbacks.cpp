// What nghttp2 reports as it parses the client's frames and sends the
// session's: streams begin, header fields and body bytes arrive, answers
// complete, streams close. The callbacks reach the session through
// user_data and the stream through its stream user data.
#include <nghttp2/nghttp2.h>

#include "http/h2_stream.hpp"
#include "http/http2_session.hpp"

namespace zonewarden::http::detail {

using h2time::ticksFromNow;

namespace {

// The connection's receive window: what all its streams together may have
// sent and their handlers not yet read, so what a connection can make the
// server hold. Each stream keeps the default 65,535 of its own.
constexpr std::int32_t kConnectionWindow = 256 * 1024;
// After a complete answer, the rest of a body still arriving.
constexpr std::size_t kStreamLingerBytes = 4 * 1024 * 1024;
constexpr auto kStreamLingerTime = std::chrono::seconds(2);

H2Stream* streamOf(nghttp2_session* session, std::int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

}  // namespace

// nghttp2's callbacks, which reach the session through user_data.
struct Callbacks {
  static Http2Session& of(void* user) { return *static_cast<Http2Session*>(user); }

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    return of(user).flood_.admit(*hd) ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = of(user);
    auto st = std::make_shared<H2Stream>(s, frame->hd.stream_id);
    st->headerDeadline = ticksFromNow(s.options().readHeaderTimeout);
    nghttp2_session_set_stream_user_data(session, st->id, st.get());
    s.streams_.emplace(st->id, std::move(st));
    s.idleDeadline_ = 0;
    s.owner().setWaitingSince(0);
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                      void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    H2Stream* st = streamOf(session, frame->hd.stream_id);
    if (st == nullptr || st->tooLarge) return 0;
    // The size HTTP/2 counts for a header list: name, value and 32 each.
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > of(user).options().maxHeaderBytes) {
      st->tooLarge = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      st->target = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (!n.starts_with(':')) {
      st->headers.add(n, v);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& s = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Stream* st = streamOf(session, frame->hd.stream_id);
    if (st == nullptr) return 0;
    const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->headerDeadline = 0;
      st->inEnd = endStream;
      s.startStream(s.streams_.at(st->id));
      return 0;
    }
    if (endStream) {
      st->inEnd = true;
      st->notify();
    }
    return 0;
  }

  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void*) {
    H2Stream* st = streamOf(session, id);
    if (st == nullptr || st->discard) {
      nghttp2_session_consume(session, id, len);
      if (st != nullptr && st->lingerLeft > 0) {
        if (len >= st->lingerLeft) {
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
          st->lingerLeft = 0;
        } else {
          st->lingerLeft -= len;
        }
      }
      return 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->notify();
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    of(user).flood_.sent(frame->hd);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    // The answer is complete while the client may still be sending its
    // body. Some clients take a reset as a failure even after a complete
    // answer, so the rest is read and discarded, within a bound of bytes
    // and time as over HTTP/1.1; past either the stream is reset.
    auto it = of(user).streams_.find(frame->hd.stream_id);
    if (it != of(user).streams_.end() && !it->second->inEnd) {
      H2Stream& st = *it->second;
      st.discard = true;
      st.lingerLeft = kStreamLingerBytes;
      st.readDeadline = ticksFromNow(kStreamLingerTime);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    of(user).streamClosed(id, code);
    return 0;
  }
};

void Http2Session::createSession() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return;  // out of memory: run() ends at once
  }
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, Callbacks::onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onData);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
  // Bodies are given back to the client's window as handlers read them, so
  // a handler that reads slowly slows its own client down.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  FloodGuard::configure(opt);
  nghttp2_mem mem = memory_.allocator();
  if (nghttp2_session_server_new3(&session_, cbs, this, opt, &mem) != 0) session_ = nullptr;
  memory_.seal();
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (session_ == nullptr) return;
  const auto& o = options();
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(o.maxHeaderBytes)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

}  // namespace zonewarden::http::detail
