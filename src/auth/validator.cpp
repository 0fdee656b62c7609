#include "auth/validator.hpp"

#include <mutex>

#include "auth/bearer.hpp"
#include "core/utf8.hpp"

namespace zonewarden::auth {

bool Validator::Valid(std::string_view token) const {
  token = core::trimSpace(token);
  if (token.empty()) return false;
  // Comparing digests rather than texts keeps the shared token out of
  // memory and makes the comparison independent of the token lengths.
  const core::crypto::Digest got = core::crypto::sha256(token);
  std::shared_lock lock(mu_);
  if (!set_) return false;
  return core::crypto::constantTimeEqual(got, expected_);
}

core::Status Validator::SetToken(std::string_view token) {
  token = core::trimSpace(token);
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return core::fail("shared token must not contain control characters");
  }
  const core::crypto::Digest d = token.empty() ? core::crypto::Digest{} : core::crypto::sha256(token);
  std::unique_lock lock(mu_);
  set_ = !token.empty();
  expected_ = d;
  return {};
}

bool Validator::ValidHeader(std::string_view value) const { return Valid(BearerFromAuthorization(value)); }

}  // namespace zonewarden::auth
