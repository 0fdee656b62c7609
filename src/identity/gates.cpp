#include "identity/gates.hpp"

#include "core/utf8.hpp"

namespace zonewarden::identity {

core::Result<std::shared_ptr<auth::agents::Live>> LoadDir(std::string_view dir) {
  dir = core::trimSpace(dir);
  if (dir.empty()) return nullptr;
  auto reg = auth::agents::Load(dir);
  if (!reg) {
    // Recognised by its kind rather than its text: a directory path that
    // happened to contain the text must not turn a real failure into an
    // empty tier.
    if (reg.error().is(auth::agents::kNoAgents)) return nullptr;
    return core::fail(std::move(reg.error()));
  }
  return std::make_shared<auth::agents::Live>(std::make_shared<const auth::agents::Registry>(std::move(*reg)));
}

std::optional<std::string> Gates::Identify(std::string_view token) const {
  token = core::trimSpace(token);
  if (token.empty()) return std::nullopt;
  // One digest serves all three tiers.
  const core::crypto::Digest digest = core::crypto::sha256(token);
  const std::pair<std::string_view, const auth::agents::Live*> tiers[] = {
      {"admin:", Admin.get()}, {"write:", Write.get()}, {"read:", Read.get()}};
  for (const auto& [prefix, live] : tiers) {
    if (live == nullptr) continue;
    if (auto name = live->LookupDigest(digest)) return std::string(prefix) + *name;
  }
  return std::nullopt;
}

}  // namespace zonewarden::identity
