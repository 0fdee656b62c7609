// The shared-token check of request admission. Holds only the digest of the
// shared token, never its text.
#pragma once

#include <shared_mutex>
#include <string_view>

#include "core/crypto.hpp"
#include "core/error.hpp"

namespace zonewarden::auth {

class Validator {
 public:
  Validator() = default;

  // True only for the shared token itself (surrounding white space
  // ignored); false for everything while no shared token is set. The time
  // taken does not depend on where the presented token differs.
  bool Valid(std::string_view token) const;

  // Sets the shared token (trimmed). A blank token removes it, so nothing is
  // accepted afterwards. A token with control characters inside cannot
  // arrive in a header and is refused.
  core::Status SetToken(std::string_view token);

  // Valid on the token of an "Authorization" value (BearerFromAuthorization).
  bool ValidHeader(std::string_view value) const;

 private:
  mutable std::shared_mutex mu_;
  bool set_ = false;
  core::crypto::Digest expected_{};
};

}  // namespace zonewarden::auth
