// The budgets that bound what an HTTP/2 client can make the server do
// without asking for anything: a rate limit on client resets, a budget for
// frames that carry no request (PING, SETTINGS, PRIORITY, WINDOW_UPDATE
// beyond what the answers sent earn, empty DATA or header frames, unknown
// types), and nghttp2's own bounds on queued acknowledgements, SETTINGS
// entries and CONTINUATION frames. Past any of them the connection gets
// GOAWAY and closes. Internal to the HTTP layer.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>

namespace zonewarden::http::detail {

// A budget of events: a burst, then a steady rate a second.
class TokenBucket {
 public:
  TokenBucket(double burst, double perSecond)
      : burst_(burst), perSecond_(perSecond), tokens_(burst), refilled_(std::chrono::steady_clock::now()) {}
  // Spends one token; false when none is left.
  bool take();
  // Gives back up to `n` tokens (never past the burst).
  void refund(double n);

 private:
  double burst_, perSecond_, tokens_;
  std::chrono::steady_clock::time_point refilled_;
};

class FloodGuard {
 public:
  FloodGuard();
  // Sets nghttp2's own bounds on a session's options.
  static void configure(nghttp2_option* opt);
  // A frame from the client begins: false when it takes the client past a
  // budget, which then stays flooded().
  bool admit(const nghttp2_frame_hd& hd);
  // A frame went out: DATA earns the client the WINDOW_UPDATE frames it
  // answers with.
  void sent(const nghttp2_frame_hd& hd);
  // The client flooded: it is to get GOAWAY ENHANCE_YOUR_CALM.
  bool flooded() const noexcept { return flooded_; }

 private:
  TokenBucket noWork_;  // frames that carry no request
  TokenBucket resets_;  // streams the client resets
  bool flooded_ = false;
};

}  // namespace zonewarden::http::detail
