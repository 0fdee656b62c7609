/*
 * Loads the three token tiers into a Gates set and answers identity questions against it.
 * LoadGates runs LoadDir for admin, write and read in turn; each yields a TierRegistry, or null
 * for an empty tier. It then requires an admin registry and tokens that no two agents share.
 * CheckDistinct, WeakTokenWarnings and Changed all walk tiers(), which reads each registry's
 * Current() once. LiveGates keeps the set in force behind a mutex; Replace swaps it and advances
 * the generation.
 */
#include "identity/gates.hpp"

#include <tuple>
#include <unordered_map>

#include "core/format.hpp"
#include "core/utf8.hpp"
#include "identity/tiers.hpp"

namespace zonewarden::identity {

core::Result<std::shared_ptr<auth::agents::TierRegistry>> LoadDir(std::string_view dir) {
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
  return std::make_shared<auth::agents::TierRegistry>(std::make_shared<const auth::agents::Registry>(std::move(*reg)));
}

core::Result<std::shared_ptr<Gates>> LoadGates(std::string_view adminDir, std::string_view writeDir,
                                               std::string_view readDir) {
  auto gates = std::make_shared<Gates>();
  // Each tuple carries a pointer to its Gates member so that the loop can assign through it; an
  // error returns before the later tiers load, and the partly filled set is dropped.
  for (auto [word, dir, gate] : {std::tuple{kAdmin, adminDir, &gates->Admin}, std::tuple{kWrite, writeDir, &gates->Write},
                                 std::tuple{kRead, readDir, &gates->Read}}) {
    auto live = LoadDir(dir);
    if (!live) return core::fail(core::errorf("{} tier: {}", word, live.error()));
    *gate = std::move(*live);
  }
  if (!gates->Admin) return core::fail("no admin tokens; run: zonewarden bootstrap-admin");
  if (auto st = gates->CheckDistinct(); !st) return core::fail(st.error());
  return gates;
}

namespace {

struct Tier {
  std::string_view word;
  std::shared_ptr<const auth::agents::Registry> registry;  // null: empty tier
};

// The tiers from the highest down.
std::vector<Tier> tiers(const Gates& g) {
  std::vector<Tier> out;
  for (auto [word, live] : {std::pair{kAdmin, g.Admin.get()}, std::pair{kWrite, g.Write.get()},
                            std::pair{kRead, g.Read.get()}}) {
    // Current() is read once here, so every pass over the result sees one registry per tier, even
    // if a tier's registry changes meanwhile.
    out.push_back({word, live != nullptr ? live->Current() : nullptr});
  }
  return out;
}

}  // namespace

core::Status Gates::CheckDistinct() const {
  // emplace keeps the first holder, and tiers come highest first, so it->second is the higher
  // agent of a clash.
  std::unordered_map<std::string, std::string> holder;  // digest bytes -> TIER/NAME
  for (const auto& t : tiers(*this)) {
    if (!t.registry) continue;
    const auto& names = t.registry->Names();
    const auto& digests = t.registry->Digests();
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string who = std::string(t.word) + "/" + names[i];
      auto [it, fresh] = holder.emplace(std::string(digests[i].begin(), digests[i].end()), who);
      // Agents within one tier are keyed in the same map, so two admin agents with the same token
      // also fail here.
      if (!fresh) {
        return core::fail(
            fmt::format("agents {} and {} hold the same token -- revoke or re-issue one of them", it->second, who));
      }
    }
  }
  return {};
}

std::vector<std::string> Gates::WeakTokenWarnings() const {
  std::vector<std::string> out;
  for (const auto& t : tiers(*this)) {
    if (!t.registry) continue;
    for (const auto& w : t.registry->Weak()) {
      out.push_back(fmt::format(
          "warning: agent token {} is {} bytes, shorter than {}: a short token can be guessed -- replace it with a "
          "random one (openssl rand -hex 32 > {})",
          w.file, w.bytes, auth::agents::kMinTokenBytes, w.file));
    }
  }
  return out;
}

std::optional<std::string> Gates::Identify(std::string_view token) const {
  token = core::trimSpace(token);
  if (token.empty()) return std::nullopt;
  // One digest serves all three tiers.
  return IdentifyDigest(core::crypto::sha256(token));
}

std::optional<std::string> Gates::IdentifyDigest(const core::crypto::Digest& digest) const {
  // Searched highest first, so a token held in two tiers resolves to the higher one.
  const std::pair<std::string_view, const auth::agents::TierRegistry*> tiers[] = {
      {"admin:", Admin.get()}, {"write:", Write.get()}, {"read:", Read.get()}};
  for (const auto& [prefix, live] : tiers) {
    if (live == nullptr) continue;
    if (auto name = live->LookupDigest(digest)) return std::string(prefix) + *name;
  }
  return std::nullopt;
}

std::vector<std::string> Gates::Changed(const Gates& next) const {
  std::vector<std::string> out;
  const auto before = tiers(*this);
  const auto now = tiers(next);
  // before[i] and now[i] are the same tier, since tiers() always lists admin, write, read.
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto& t = before[i];
    if (!t.registry) continue;
    const auto& names = t.registry->Names();
    const auto& digests = t.registry->Digests();
    const auth::agents::Registry* after = now[i].registry.get();
    for (std::size_t k = 0; k < names.size(); ++k) {
      // The same agent of the same tier keeps its sessions only when it
      // still holds the very token it had.
      const bool kept = after != nullptr && after->LookupDigest(digests[k]) == names[k];
      if (!kept) out.push_back(std::string(t.word) + ":" + names[k]);
    }
  }
  return out;
}

std::optional<std::string> LiveGates::Identify(std::string_view token) const { return Current()->Identify(token); }

std::optional<std::string> LiveGates::IdentifyDigest(const core::crypto::Digest& digest) const {
  return Current()->IdentifyDigest(digest);
}

std::shared_ptr<const Gates> LiveGates::Current() const {
  std::lock_guard lock(mu_);
  // The copy taken under the lock keeps that set alive for the caller even if Replace runs right
  // after.
  return g_;
}

std::shared_ptr<const Gates> LiveGates::Replace(std::shared_ptr<const Gates> next) {
  std::lock_guard lock(mu_);
  std::swap(g_, next);
  // After the swap: a request that reads the new generation identifies
  // against the new set.
  gen_.fetch_add(1, std::memory_order_acq_rel);
  // After the swap `next` holds the set that was in force.
  return next;
}

}  // namespace zonewarden::identity
