#include "http/body_budget.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "http/request.hpp"

namespace zonewarden::http {

namespace {

// Taken ahead of each read of a body whose length was not announced.
constexpr std::size_t kReadStep = 64 * 1024;

// The announced Content-Length, when there is one that parses.
std::optional<std::size_t> announcedLength(const Request& req) {
  std::string_view v = req.headers.get("Content-Length");
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

void BodyBudget::setLimits(std::size_t total, std::size_t perKey) {
  std::lock_guard lock(mu_);
  total_ = total;
  perKey_ = perKey;
}

bool BodyBudget::take(const std::string& key, std::size_t n) {
  std::lock_guard lock(mu_);
  auto& mine = byKey_[key];
  if (n > total_ - std::min(held_, total_) || n > perKey_ - std::min(mine, perKey_)) {
    if (mine == 0) byKey_.erase(key);
    return false;
  }
  mine += n;
  held_ += n;
  return true;
}

void BodyBudget::give(const std::string& key, std::size_t n) {
  std::lock_guard lock(mu_);
  held_ -= n;
  auto it = byKey_.find(key);
  if (it != byKey_.end() && (it->second -= n) == 0) byKey_.erase(it);
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t BodyBudget::held(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(std::string(key));
  return it == byKey_.end() ? 0 : it->second;
}

bool BodyBudget::Hold::grow(std::size_t n) {
  if (budget_ != nullptr && n > 0 && !budget_->take(key_, n)) return false;
  held_ += n;
  return true;
}

void BodyBudget::Hold::shrinkTo(std::size_t n) {
  if (held_ <= n) return;
  if (budget_ != nullptr) budget_->give(key_, held_ - n);
  held_ = n;
}

boost::asio::awaitable<core::Result<std::string>> readHeldBody(Request& req, std::size_t max, BodyBudget::Hold& hold,
                                                               BodyRefusal& why) {
  why = BodyRefusal::None;
  auto overBudget = [&why] {
    why = BodyRefusal::OverBudget;
    return core::fail("http: request body budget exhausted");
  };
  std::string out;
  if (!req.source) co_return out;
  const auto announced = announcedLength(req);
  if (announced) {
    std::size_t want = std::min(*announced, max);
    if (want > hold.size() && !hold.grow(want - hold.size())) co_return overBudget();
  }
  while (out.size() < max) {
    std::size_t step = std::min(kReadStep, max - out.size());
    if (announced) step = std::min(step, std::max<std::size_t>(*announced - std::min(*announced, out.size()), 1));
    if (hold.size() < out.size() + step && !hold.grow(out.size() + step - hold.size())) co_return overBudget();
    auto part = co_await req.source->read(step);
    if (!part) {
      why = BodyRefusal::Failed;
      co_return std::unexpected(part.error());
    }
    if (part->empty()) break;
    if (out.empty()) {
      out = std::move(*part);
    } else {
      out += *part;
    }
  }
  hold.shrinkTo(out.size());
  co_return out;
}

}  // namespace zonewarden::http
