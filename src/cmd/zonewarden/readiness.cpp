#include "cmd/zonewarden/readiness.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/format.hpp"
#include "mcp/server.hpp"

namespace zonewarden::cmd {

Readiness::Readiness(std::string_view notifySocket, std::shared_ptr<identity::LiveGates> live, mcp::Server& server)
    : notify_(notifySocket), live_(std::move(live)), server_(server) {}

std::string Readiness::status() const {
  const auto g = live_->Current();
  const auto count = [](const std::shared_ptr<auth::agents::TierRegistry>& gate) { return gate ? gate->Len() : 0; };
  return fmt::format("serving on {}: {} admin, {} write, {} read agent(s)", server_.BoundAddr(), count(g->Admin),
                     count(g->Write), count(g->Read));
}

void Readiness::readyWhenServing() {
  if (!notify_.enabled()) return;
  boost::asio::post(server_.ioContext(), [this] { notify_.ready(status()); });
}

void Readiness::reload(const std::function<void()>& reloadTokens) {
  const auto before = live_->Current();
  notify_.reloading("reloading the agent tokens");
  reloadTokens();
  const bool kept = live_->Current() == before;
  notify_.ready(kept ? status() + "; the last reload failed, see the log" : status());
}

void Readiness::stopping(std::string_view why) const { notify_.stopping(why); }

}  // namespace zonewarden::cmd
