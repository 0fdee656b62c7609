// Confirmation digests of the writing tools and the plan words that go
// into them. A digest names a request as canonicalised, never the state of
// the record, so a dry-run's digest stays good for the same request later.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zonewarden::dns {

// SHA-256 over every part followed by one zero byte (the last part too),
// as 64 lower-case hexadecimal characters. {"abc"} gives dc1114cd...624fc.
std::string confirmDigest(std::span<const std::string_view> parts);
std::string confirmDigest(std::initializer_list<std::string_view> parts);

// "true", "false", or "unset" when absent.
std::string planWord(const std::optional<bool>& v);
// The decimal form, or "unset" when absent.
std::string planWord(const std::optional<std::int64_t>& v);

}  // namespace zonewarden::dns
