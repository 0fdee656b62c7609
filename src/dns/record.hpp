// A DNS record as the Cloudflare API lists and stores it.
#pragma once

#include <cstdint>
#include <string>

namespace zonewarden::dns {

struct Record {
  std::string ID;       // "id"
  std::string Type;     // "type"
  std::string Name;     // "name"
  std::string Content;  // "content"
  bool Proxied = false; // "proxied"
  std::int64_t TTL = 0; // "ttl"

  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace zonewarden::dns
