#include "mcp/context.hpp"

namespace zonewarden::mcp {

std::string Peer::toString() const {
  if (CommonName.empty()) return Fingerprint;
  return CommonName + " (" + Fingerprint.substr(0, 12) + ")";
}

std::string peerString(const Peer* peer) { return peer == nullptr ? "anonymous" : peer->toString(); }

}  // namespace zonewarden::mcp
