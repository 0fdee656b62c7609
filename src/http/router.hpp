// Routes by method and exact path; no prefix matching, no path cleaning.
// A path without a route answers 404; a path whose route lacks the method
// answers 405 with "Allow" listing the methods it has.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace zonewarden::http {

class Router {
 public:
  // Registers (or replaces) the handler of one method on one path.
  void handle(std::string_view method, std::string_view path, Handler h);

  // The routing handler over the routes registered so far; later changes to
  // the router do not affect it. Safe to call from many connections.
  Handler handler() const;

 private:
  // path -> method -> handler
  using Table = std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>>;
  Table routes_;
};

}  // namespace zonewarden::http
