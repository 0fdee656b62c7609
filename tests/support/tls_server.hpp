// A TLS server on 127.0.0.1 that stands in for an origin: it accepts
// connections on its own thread and completes TLS handshakes with a given
// certificate, or (silent) holds them open without answering. It counts
// what it saw, and tests wait on those counts, never on time. Failures to
// start throw std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "support/test_ca.hpp"

namespace zonewarden::test {

class TlsServer {
 public:
  enum class Mode { Handshake, Silent };

  explicit TlsServer(const CertFiles& cert, Mode mode = Mode::Handshake);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const;
  int accepted() const;    // connections accepted
  int handshakes() const;  // handshakes completed
  int serverNames() const; // handshakes in which the client sent a server name

  // Waits until at least n connections were accepted; false after wait.
  bool waitAccepted(int n, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  // The client may finish its side of a TLS 1.3 handshake (and return)
  // before this server has read its Finished: wait for the count.
  bool waitHandshakes(int n, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zonewarden::test
