#include "http/request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "http/body_budget.hpp"

namespace zonewarden::http {

namespace asio = boost::asio;

std::string Request::queryValue(std::string_view name) const {
  auto u = boost::urls::parse_uri_reference(target);
  if (!u) return {};
  for (auto param : u->params()) {
    if (param.key == name) return param.has_value ? std::string(param.value) : std::string();
  }
  return {};
}

asio::awaitable<core::Result<std::string>> Request::readBody(std::size_t max) {
  BodyBudget::Hold unbounded;
  BodyRefusal why;
  co_return co_await readHeldBody(*this, max, unbounded, why);
}

asio::awaitable<void> Request::waitDone() const {
  if (done.cancelled()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The callback may run on any thread: it only posts. Moving the expiry to
  // the past (rather than cancelling) also ends a wait that starts later.
  auto reg = done.onCancel([timer] {
    asio::post(timer->get_executor(), [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zonewarden::http
