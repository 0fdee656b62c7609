#include "mcp/replies.hpp"

#include <string>

#include "mcp/envelope.hpp"

namespace zonewarden::mcp {

void httpErr(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "application/json");
  w.setStatus(status);
  w.write(errorObject(message) + '\n');
}

void rpcErr(http::ResponseWriter& w, std::int64_t code, std::string_view message) {
  w.header().set("Content-Type", "application/json");
  w.write(writeRPC(errorResponse("", code, std::string(message))));
}

}  // namespace zonewarden::mcp
