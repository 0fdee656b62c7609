// The API's own reasons for a failed answer, cleaned for the agent to read
// (apiReasons in api.hpp): the code and message of each error and of its
// "error_chain", a few of them, each cut short and without control
// characters.
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "dns/api.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;

namespace {

// Of the API's errors, at most this many reach the agent, each cut to so
// many bytes.
constexpr std::size_t kMaxReasons = 3;
constexpr std::size_t kReasonBytes = 200;

}  // namespace

std::string cleanReason(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = core::utf8::decode(text.substr(i));
    const bool control = cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
    if (cp == core::utf8::kInvalid) {
      if (out.size() + 3 > kReasonBytes) break;
      core::utf8::append(out, core::utf8::kReplacement);
    } else if (!control) {
      if (out.size() + n > kReasonBytes) break;
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

std::string apiReasons(std::string_view body) {
  auto v = core::json::parse(body);
  if (!v || !v->is_object()) return "";
  const auto* errors = v->as_object().if_contains("errors");
  if (errors == nullptr || !errors->is_array()) return "";
  std::vector<std::string> reasons;
  // One error, then the errors it was caused by ("error_chain"), in order.
  std::function<void(const bj::value&)> add = [&](const bj::value& e) {
    if (reasons.size() >= kMaxReasons || !e.is_object()) return;
    const auto& o = e.as_object();
    std::string text;
    if (const auto* code = o.if_contains("code"); code != nullptr && code->is_int64()) {
      text = std::to_string(code->as_int64());
    }
    if (const auto* msg = o.if_contains("message"); msg != nullptr && msg->is_string()) {
      if (!text.empty()) text += ' ';
      text += std::string_view(msg->as_string());
    }
    text = cleanReason(text);
    if (!text.empty()) reasons.push_back(std::move(text));
    if (const auto* chain = o.if_contains("error_chain"); chain != nullptr && chain->is_array()) {
      for (const auto& c : chain->as_array()) add(c);
    }
  };
  for (const auto& e : errors->as_array()) add(e);
  std::string out;
  for (const auto& r : reasons) out += (out.empty() ? ": " : "; ") + r;
  return out;
}

}  // namespace zonewarden::dns
