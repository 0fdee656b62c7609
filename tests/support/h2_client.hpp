// A small blocking HTTP/2 client for tests, over TLS to a loopback address.
// Two ways to speak:
//  - through nghttp2's client session: requests on any number of streams,
//    whole responses or a stream's data piece by piece, resets. A stream's
//    window is given back only as the test reads its data, so a stream the
//    test leaves unread stalls (the connection's window is always given
//    back, so the other streams go on);
//  - raw: the client preface, then frames built by hand, and frames read
//    one by one, for the tests that misbehave on purpose.
// Every read and write waits at most a given time, so a server that stops
// answering fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "support/http_client.hpp"

namespace zonewarden::test {

using H2Headers = std::vector<std::pair<std::string, std::string>>;

struct H2Options {
  ClientTls tls;                               // the authority, a client certificate
  std::vector<std::string> alpn = {"h2"};      // offered in this order; empty offers none
  bool raw = false;                            // no nghttp2 session: raw frames only
  std::uint32_t initialWindow = 65535;         // SETTINGS_INITIAL_WINDOW_SIZE (session mode)
};

struct H2Response {
  int status = 0;
  H2Headers headers;  // as received, pseudo-headers left out
  std::string body;
  bool ended = false;           // the server ended the stream
  std::uint32_t resetCode = 0;  // RST_STREAM code, when the stream was reset

  // The first value of a header, matched without regard to case; "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// One frame as it travels.
struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

namespace h2 {
// Frame types, flags and error codes used by the tests.
inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                              kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
inline constexpr std::uint32_t kNoError = 0x0, kProtocolError = 0x1, kCancel = 0x8, kRefusedStream = 0x7,
                               kEnhanceYourCalm = 0xb;
inline constexpr std::uint16_t kMaxConcurrentStreams = 0x3, kInitialWindowSize = 0x4, kMaxHeaderListSize = 0x6;

// The bytes of one frame.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {});
// A header block of literal fields without indexing (no Huffman), in order.
std::string headerBlock(const H2Headers& fields);
// A GET (or other bodiless) request's fields: :method, :scheme, :authority, :path.
H2Headers requestFields(std::string_view method, std::string_view path);
std::string rstStream(std::uint32_t stream, std::uint32_t code);
// The error code of a GOAWAY or RST_STREAM payload.
std::uint32_t errorCode(const H2Frame& f);
}  // namespace h2

class H2Client {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kWait{10000};

  // Connects to "127.0.0.1:PORT" or "[::1]:PORT" and completes the TLS
  // handshake. In session mode the preface and SETTINGS go out when h2 was
  // agreed; otherwise (and in raw mode) nothing is sent.
  static core::Result<std::unique_ptr<H2Client>> connect(const std::string& hostport, const H2Options& opts = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // The protocol agreed by ALPN; "" when none was.
  std::string alpn() const { return alpn_; }

  // --- session mode --------------------------------------------------------

  // Opens a stream with the request. Fields are sent as given (names in
  // lower case); :authority is "localhost" unless given as ":authority".
  // Returns the stream id.
  core::Result<std::int32_t> submit(std::string_view method, std::string_view path, const H2Headers& fields = {},
                                    std::string_view body = {});
  // Waits for the response's end (or the stream's reset) and returns
  // everything it carried.
  core::Result<H2Response> response(std::int32_t stream, Duration wait = kWait);
  // submit() and response().
  core::Result<H2Response> request(std::string_view method, std::string_view path, const H2Headers& fields = {},
                                   std::string_view body = {});
  // Waits for the response header (or the stream's end); the body is not read.
  core::Result<H2Response> head(std::int32_t stream, Duration wait = kWait);
  // The stream's next data, as much as has arrived; "" once the stream ended
  // (see ended()/resetCode()). Reading gives the stream's window back.
  core::Result<std::string> readData(std::int32_t stream, Duration wait = kWait);
  // Waits until at least n bytes of the stream's data arrived unread.
  core::Status waitBuffered(std::int32_t stream, std::size_t n, Duration wait = kWait);
  // Waits until the stream's request body has used up the window the
  // server gave it, or has gone out whole.
  core::Status waitBodyStalled(std::int32_t stream, Duration wait = kWait);
  // Waits until the stream is closed (ended or reset).
  core::Status waitClosed(std::int32_t stream, Duration wait = kWait);
  std::size_t buffered(std::int32_t stream) const;
  std::optional<std::uint32_t> resetCode(std::int32_t stream) const;
  // Resets the stream (RST_STREAM with the code) at once.
  core::Status reset(std::int32_t stream, std::uint32_t code = h2::kCancel);
  // A SETTINGS value the server sent (its initial value until then).
  std::uint32_t remoteSetting(std::uint16_t id) const;
  // Reads and processes what arrives within wait.
  core::Status pump(Duration wait);

  // --- raw mode ------------------------------------------------------------

  // Sends the client preface with an empty SETTINGS, reads up to the
  // server's SETTINGS, acknowledges it and returns its values.
  core::Result<std::map<std::uint16_t, std::uint32_t>> rawHandshake(Duration wait = kWait);
  // Writes bytes as they are. With readMeanwhile, what arrives while the
  // socket is full is taken off it (and kept), so a server that answers
  // every frame is never held up by this client.
  core::Status sendRaw(std::string_view bytes, Duration wait = kWait, bool readMeanwhile = false);
  // The next frame from the server.
  core::Result<H2Frame> readFrame(Duration wait = kWait);
  // Reads and drops whatever frames have arrived, without waiting; fails
  // once the server closed. A GOAWAY among them is remembered.
  core::Status drain();
  // Plaintext as it arrives (for HTTP/1.1 over this client).
  core::Result<std::string> readSome(Duration wait = kWait);

  // --- both ----------------------------------------------------------------

  // Whether the server closes the connection within wait; reads (and in
  // session mode processes) everything until then.
  bool closedByPeer(Duration wait = kWait);
  // The error code of the last GOAWAY received, if any.
  std::optional<std::uint32_t> goaway() const { return goaway_; }
  // Ends the TCP connection at once.
  void close();

  struct Stream;

 private:
  H2Client() = default;
  core::Status flushSession(Duration wait);
  // Sends what TLS has ready to go.
  core::Status sendNet(Duration wait, bool readMeanwhile = false);
  // Moves what the socket holds into TLS, waiting at most wait for it.
  core::Status readNet(Duration wait);
  // The next plaintext, waiting at most wait; "" with eof_ set once the
  // server closed.
  core::Result<std::string> readTls(Duration wait);
  // Takes what arrived: into the session, or (raw mode) into rawBuf_.
  core::Status take(std::string_view bytes);
  // Raw mode: the next complete frame in rawBuf_, noting a GOAWAY.
  std::optional<H2Frame> popFrame();
  template <typename Pred>
  core::Status pumpUntil(Pred done, Duration wait);
  Stream* find(std::int32_t stream) const;

  int fd_ = -1;
  void* ssl_ = nullptr;     // SSL*
  void* ctx_ = nullptr;     // SSL_CTX*
  void* wbio_ = nullptr;    // BIO*, what TLS wants sent
  void* session_ = nullptr; // nghttp2_session*
  bool eof_ = false;
  std::string alpn_;
  std::string outBuf_;      // ciphertext taken from TLS, not yet sent
  std::string rawBuf_;      // raw mode: received, not yet framed
  std::optional<std::uint32_t> goaway_;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;

  friend struct H2Callbacks;
};

}  // namespace zonewarden::test
