#include "mcp/session.hpp"

namespace zonewarden::mcp {

Session::Session(const boost::asio::any_io_executor& ex, std::string id_, std::string proto_, bool legacy_,
                 std::string identity_)
    : id(std::move(id_)),
      proto(std::move(proto_)),
      identity(std::move(identity_)),
      events(ex, kQueueSize, kQueueBytes),
      done(ex, 0),
      lastSeen(Clock::now()),
      legacy(legacy_) {}

}  // namespace zonewarden::mcp
