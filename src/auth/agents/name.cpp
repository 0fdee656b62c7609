#include "auth/agents/name.hpp"

#include "core/format.hpp"
#include "core/utf8.hpp"

namespace zonewarden::auth::agents {
namespace {

bool nameByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

core::Status ValidateName(std::string_view name) {
  if (name.empty()) return core::fail("agent name is empty");
  if (name.size() > kMaxNameLen) {
    return core::fail(fmt::format("agent name is longer than {} characters", kMaxNameLen));
  }
  if (core::trimSpace(name).size() != name.size()) {
    return core::fail("agent name has leading or trailing whitespace");
  }
  // Every byte of a multi-byte character lies outside the allowed set, so a
  // byte-wise scan refuses such characters as a whole.
  for (char c : name) {
    if (!nameByte(c)) return core::fail(fmt::format("agent name {} may use only a-z, 0-9 and '-'", core::quoted(name)));
  }
  if (name.front() == '-' || name.back() == '-') {
    return core::fail(fmt::format("agent name {} may not start or end with '-'", core::quoted(name)));
  }
  return {};
}

}  // namespace zonewarden::auth::agents
