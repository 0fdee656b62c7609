#include "http/router.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zonewarden::http {

namespace asio = boost::asio;

namespace detail {

void answerNotFound(ResponseWriter& w) { textError(w, 404, "404 page not found"); }

void answerMethodNotAllowed(ResponseWriter& w, std::string_view allow) {
  w.header().set("Allow", allow);
  textError(w, 405, "Method Not Allowed");
}

}  // namespace detail

Handler Router::handler() const {
  auto table = std::make_shared<const RouteTable<Handler>>(table_);
  return [table](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (const Handler* h = table->find(req, w)) co_await (*h)(req, w);
  };
}

}  // namespace zonewarden::http
