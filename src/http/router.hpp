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

namespace detail {
void answerNotFound(ResponseWriter& w);
void answerMethodNotAllowed(ResponseWriter& w, std::string_view allow);
}  // namespace detail

// The table behind a router, for any kind of handler: a layer above may
// route to handlers that take more than the request and the writer.
template <typename Fn>
class RouteTable {
 public:
  // Registers (or replaces) the handler of one method on one path.
  void handle(std::string_view method, std::string_view path, Fn h) {
    routes_[std::string(path)].insert_or_assign(std::string(method), std::move(h));
  }

  // The handler of the request's method and path; null, with the 404 or
  // 405 answer written, when there is none.
  const Fn* find(const Request& req, ResponseWriter& w) const {
    auto byPath = routes_.find(req.path);
    if (byPath == routes_.end()) {
      detail::answerNotFound(w);
      return nullptr;
    }
    auto byMethod = byPath->second.find(req.method);
    if (byMethod != byPath->second.end()) return &byMethod->second;
    std::string allow;
    for (const auto& [method, h] : byPath->second) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    detail::answerMethodNotAllowed(w, allow);
    return nullptr;
  }

 private:
  // path -> method -> handler
  std::map<std::string, std::map<std::string, Fn, std::less<>>, std::less<>> routes_;
};

class Router {
 public:
  // Registers (or replaces) the handler of one method on one path.
  void handle(std::string_view method, std::string_view path, Handler h) { table_.handle(method, path, std::move(h)); }

  // The routing handler over the routes registered so far; later changes to
  // the router do not affect it. Safe to call from many connections.
  Handler handler() const;

 private:
  RouteTable<Handler> table_;
};

}  // namespace zonewarden::http
