// A budget of bytes held in memory at once, in all and per key (an
// agent), such as the request bodies being read. A holder takes bytes
// before it reads them and gives them back when it lets them go; a take
// that would pass either bound is refused and takes nothing, so the
// caller can refuse its request before reading more. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/error.hpp"

namespace zonewarden::http {

struct Request;

class BodyBudget {
 public:
  BodyBudget(std::size_t total, std::size_t perKey) : total_(total), perKey_(perKey) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // New bounds for later takes; bytes held stay held.
  void setLimits(std::size_t total, std::size_t perKey);

  // Bytes one holder has taken; given back when it is destroyed.
  class Hold {
   public:
    Hold(BodyBudget& budget, std::string key) : budget_(&budget), key_(std::move(key)) {}
    // Bound by nothing: every take succeeds.
    Hold() = default;
    Hold(Hold&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), key_(std::move(o.key_)), held_(std::exchange(o.held_, 0)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() { shrinkTo(0); }
    // Takes n more bytes; false, with nothing taken, past a bound.
    bool grow(std::size_t n);
    // Gives back what is held beyond n bytes.
    void shrinkTo(std::size_t n);
    std::size_t size() const noexcept { return held_; }
    const std::string& key() const noexcept { return key_; }

   private:
    BodyBudget* budget_ = nullptr;
    std::string key_;
    std::size_t held_ = 0;
  };

  std::size_t held() const;
  std::size_t held(std::string_view key) const;

 private:
  bool take(const std::string& key, std::size_t n);
  void give(const std::string& key, std::size_t n);

  mutable std::mutex mu_;
  std::size_t total_;
  std::size_t perKey_;
  std::size_t held_ = 0;
  std::unordered_map<std::string, std::size_t> byKey_;
};

// Why readHeldBody stopped short.
enum class BodyRefusal { None, Failed, OverBudget };

// Reads the request's body as Request::readBody(max) does, taking each
// part from `hold` before it is read (an announced Content-Length at
// once). On success the hold keeps exactly the body's size. On failure the
// error says why, and `why` whether the budget refused: then nothing more
// was read, and the caller answers 503.
boost::asio::awaitable<core::Result<std::string>> readHeldBody(Request& req, std::size_t max, BodyBudget::Hold& hold,
                                                               BodyRefusal& why);

}  // namespace zonewarden::http
