#include "http/h2_flood.hpp"

#include <algorithm>
#include <cstdint>

namespace zonewarden::http::detail {

namespace {

// Frames that carry no request: a burst of this many, then this many a
// second.
constexpr double kFloodBurst = 1000;
constexpr double kFloodPerSecond = 100;
// Client resets (RST_STREAM): a burst of this many, then this many a second.
// nghttp2 keeps a bucket of its own as a backstop, one reset later.
constexpr double kResetBurst = 1000;
constexpr double kResetPerSecond = 33;
constexpr std::size_t kMaxContinuations = 16;
constexpr std::size_t kMaxQueuedAcks = 1000;
constexpr std::size_t kMaxSettings = 32;

// Whether a frame asks for no work an answer would pay for.
bool carriesNoRequest(const nghttp2_frame_hd& hd) {
  switch (hd.type) {
    case NGHTTP2_DATA:
      return hd.length == 0 && (hd.flags & NGHTTP2_FLAG_END_STREAM) == 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_CONTINUATION:
      return hd.length == 0 && (hd.flags & (NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM)) == 0;
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PRIORITY:
      return true;
    case NGHTTP2_WINDOW_UPDATE:
      // Earned by the DATA this side sends (see sent()); a flood of them
      // beyond that costs the budget like any frame without work.
      return true;
    case NGHTTP2_RST_STREAM:
    case NGHTTP2_GOAWAY:
      return false;
    default:
      return true;  // extension frames we do not speak
  }
}

}  // namespace

void TokenBucket::refund(double n) { tokens_ = std::min(burst_, tokens_ + n); }

bool TokenBucket::take() {
  auto now = std::chrono::steady_clock::now();
  tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - refilled_).count() * perSecond_);
  refilled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

FloodGuard::FloodGuard() : noWork_(kFloodBurst, kFloodPerSecond), resets_(kResetBurst, kResetPerSecond) {}

void FloodGuard::configure(nghttp2_option* opt) {
  nghttp2_option_set_max_outbound_ack(opt, kMaxQueuedAcks);
  nghttp2_option_set_max_settings(opt, kMaxSettings);
  nghttp2_option_set_stream_reset_rate_limit(opt, static_cast<std::uint64_t>(kResetBurst) + 1,
                                             static_cast<std::uint64_t>(kResetPerSecond));
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);
}

bool FloodGuard::admit(const nghttp2_frame_hd& hd) {
  const bool withinBudget =
      hd.type == NGHTTP2_RST_STREAM ? resets_.take() : !carriesNoRequest(hd) || noWork_.take();
  if (!withinBudget) flooded_ = true;
  return withinBudget;
}

void FloodGuard::sent(const nghttp2_frame_hd& hd) {
  // A client that reads what is sent answers with WINDOW_UPDATE frames,
  // one for the stream and one for the connection at most per DATA frame.
  if (hd.type == NGHTTP2_DATA && hd.length > 0) noWork_.refund(2);
}

}  // namespace zonewarden::http::detail
