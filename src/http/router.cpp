#include "http/router.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zonewarden::http {

namespace asio = boost::asio;

void Router::handle(std::string_view method, std::string_view path, Handler h) {
  routes_[std::string(path)].insert_or_assign(std::string(method), std::move(h));
}

Handler Router::handler() const {
  auto table = std::make_shared<const Table>(routes_);
  return [table](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto byPath = table->find(req.path);
    if (byPath == table->end()) {
      textError(w, 404, "404 page not found");
      co_return;
    }
    auto byMethod = byPath->second.find(req.method);
    if (byMethod == byPath->second.end()) {
      std::string allow;
      for (const auto& [method, h] : byPath->second) {
        if (!allow.empty()) allow += ", ";
        allow += method;
      }
      w.header().set("Allow", allow);
      textError(w, 405, "Method Not Allowed");
      co_return;
    }
    co_await byMethod->second(req, w);
  };
}

}  // namespace zonewarden::http
