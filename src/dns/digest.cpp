#include "dns/digest.hpp"

#include "core/crypto.hpp"

namespace zonewarden::dns {

std::string confirmDigest(std::span<const std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size() + 1;
  std::string bytes;
  bytes.reserve(size);
  for (std::string_view p : parts) {
    bytes.append(p);
    bytes.push_back('\0');
  }
  return core::crypto::hex(core::crypto::sha256(bytes));
}

std::string confirmDigest(std::initializer_list<std::string_view> parts) {
  return confirmDigest(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string planWord(const std::optional<bool>& v) {
  if (!v) return "unset";
  return *v ? "true" : "false";
}

std::string planWord(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "unset"; }

}  // namespace zonewarden::dns
