#include "http/response_writer.hpp"

#include <string>

namespace zonewarden::http {

void textError(ResponseWriter& w, int status, std::string_view text) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.setStatus(status);
  w.write(text);
  w.write("\n");
}

}  // namespace zonewarden::http
