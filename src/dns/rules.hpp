// What the Cloudflare API accepts of a record write, checked before any
// request so that a dry-run never plans a write the API would refuse, and
// how record contents compare as DNS data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zonewarden::dns {

// Identifies a request the API would refuse.
extern const core::ErrorKind kRefusedByRules;

inline constexpr std::string_view kProxiedTTL = "proxied records have an automatic TTL: pass ttl 1";

// ttl 1 (automatic) or 30 to 86400 seconds.
core::Status checkTTL(std::int64_t ttl);

// A type these tools can write through "content": not one whose value the
// API keeps in a "data" object (SRV, CAA, CERT, DNSKEY, DS, HTTPS, LOC,
// NAPTR, SMIMEA, SSHFP, SVCB, TLSA, URI), nor MX, which needs a priority.
// type is canonical (upper case).
core::Status checkContentType(std::string_view type);

// Only A, AAAA and CNAME records can be proxied; a proxied record's TTL is
// automatic, so proxied with a ttl other than 1 is refused.
core::Status checkProxied(std::string_view type, bool proxied, std::optional<std::int64_t> ttl);

// An A record's content is an IPv4 address and an AAAA record's an IPv6
// address; what names the argument ("content", "a", "aaaa"). The refusal
// does not repeat the content, which is the agent's own text.
core::Status checkAddress(std::string_view type, std::string_view content, std::string_view what = "content");

// Whether a record's stored content is the requested content. TXT contents
// compare as the character strings they hold: the API may answer them
// quoted ("v=spf1 -all") and split into strings of 255 bytes ("aaa…" "bbb"),
// which is the same data as the unquoted text. Every other type compares
// byte for byte.
bool sameContent(std::string_view type, std::string_view stored, std::string_view wanted);

// The text of a TXT content: the concatenation of its quoted character
// strings (with \" \\ and \DDD escapes undone) when the whole content is a
// sequence of quoted strings; otherwise the content itself.
std::string txtData(std::string_view content);

}  // namespace zonewarden::dns
