#include "audit/verify.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "audit/entry.hpp"
#include "audit/sink.hpp"
#include "core/crypto.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

namespace zonewarden::audit {

namespace json = core::json;

namespace {

constexpr std::size_t kHexLen = 64;

bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A quoted 64-character lower-case hex value.
bool quotedHash(std::string_view raw) {
  return raw.size() == kHexLen + 2 && raw.front() == '"' && raw.back() == '"' && lowerHex(raw.substr(1, kHexLen));
}

}  // namespace

core::Result<LineHashes> checkLine(std::string_view line) {
  auto members = json::rawMembers(line);
  if (!members) return core::fail("not a JSON object: " + members.error().message());
  const json::RawMember* hash = nullptr;
  const json::RawMember* seal = nullptr;
  LineHashes out;
  for (const auto& m : *members) {
    if (m.key == "entryHash") {
      if (hash != nullptr) return core::fail("more than one \"entryHash\" member");
      hash = &m;
    } else if (m.key == "seal") {
      if (seal != nullptr) return core::fail("more than one \"seal\" member");
      seal = &m;
    } else if (m.key == "prevEntryHash") {
      if (m.raw.front() != '"') return core::fail("\"prevEntryHash\" is not a string");
      out.prev = json::unquote(m.raw);
    }
  }
  if (hash == nullptr) return core::fail("no \"entryHash\" member");
  std::string_view raw = hash->raw;
  if (!quotedHash(raw)) return core::fail("\"entryHash\" is not 64 lower-case hexadecimal characters");
  // raw points into line; the member's text starts with the comma before it.
  std::size_t at = static_cast<std::size_t>(raw.data() - line.data());
  const std::size_t keyLen = kEntryHashMember.size();
  if (at < keyLen || line.substr(at - keyLen, keyLen) != kEntryHashMember) {
    return core::fail("the \"entryHash\" member is not written as the trail writes it");
  }
  out.entryHash.assign(raw.substr(1, kHexLen));
  std::size_t end = at + raw.size();  // where the hashed text resumes
  if (seal != nullptr) {
    std::string_view sraw = seal->raw;
    std::size_t sat = static_cast<std::size_t>(sraw.data() - line.data());
    if (sat != end + kSealMember.size() || line.substr(end, kSealMember.size()) != kSealMember) {
      return core::fail("the \"seal\" member is not written as the trail writes it (right after \"entryHash\")");
    }
    if (!quotedHash(sraw)) return core::fail("\"seal\" is not 64 lower-case hexadecimal characters");
    out.seal.assign(sraw.substr(1, kHexLen));
    end = sat + sraw.size();
  }
  std::string hashed;
  hashed.reserve(out.prev.size() + line.size());
  hashed.append(out.prev);
  hashed.append(line.substr(0, at - keyLen));
  hashed.append(line.substr(end));
  if (core::crypto::hex(core::crypto::sha256(hashed)) != out.entryHash) {
    return core::fail("\"entryHash\" does not match the line (it was changed after it was written)");
  }
  return out;
}

core::Result<VerifyResult> Verify(int fd, const VerifyOptions& opt) {
  VerifyResult r;
  // Room for a whole line of the largest size and a read after it.
  const std::size_t cap = 2 * kMaxLine;
  auto buf = std::make_unique<char[]>(cap);
  std::size_t beg = 0, end = 0;
  std::uint64_t offset = 0;  // file offset of buf[beg]
  auto broken = [&](std::string why) {
    r.badLine = r.entries + 1;
    r.badOffset = offset;
    r.why = std::move(why);
    return r;
  };
  for (;;) {
    if (const char* nl = static_cast<const char*>(std::memchr(buf.get() + beg, '\n', end - beg))) {
      std::string_view line(buf.get() + beg, static_cast<std::size_t>(nl - (buf.get() + beg)));
      if (line.size() + 1 > kMaxLine) return broken(fmt::format("the line is over the {}-byte limit", kMaxLine));
      auto h = checkLine(line);
      if (!h) return broken(h.error().message());
      if (h->prev != r.lastHash) {
        return broken(r.lastHash.empty()
                          ? std::string("the first line has a \"prevEntryHash\"; a trail's chain starts without one")
                          : "\"prevEntryHash\" is not the \"entryHash\" of the line before (" + r.lastHash + ")");
      }
      if (!opt.sealKey.empty()) {
        if (h->seal.empty()) return broken("the line has no \"seal\" (it was written without the key, or rewritten)");
        if (h->seal != sealOf(opt.sealKey, h->entryHash)) {
          return broken("\"seal\" does not match the key (the line was rewritten, or this is another key)");
        }
      }
      if (r.entries + 1 == opt.headEntries) {
        r.headFound = h->entryHash;
        if (r.headFound != opt.headHash) {
          return broken(
              fmt::format("the head was logged as {} entries ending in {}; this line has {} (the trail "
                          "before it was rewritten)",
                          opt.headEntries, opt.headHash, r.headFound));
        }
      }
      r.lastHash = std::move(h->entryHash);
      ++r.entries;
      offset += line.size() + 1;
      beg += line.size() + 1;
      continue;
    }
    if (end - beg >= kMaxLine) return broken(fmt::format("the line is over the {}-byte limit", kMaxLine));
    if (beg > 0) {
      std::memmove(buf.get(), buf.get() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
    ssize_t n = ::read(fd, buf.get() + end, cap - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::fs::sysError("read", "", errno));
    }
    if (n == 0) {
      if (end > beg) return broken("the last line has no final newline (a write was cut short)");
      if (opt.headEntries > r.entries) {
        return broken(
            fmt::format("the trail has {} entries; the head was logged at {} entries ending in {} (the "
                        "trail was cut short)",
                        r.entries, opt.headEntries, opt.headHash));
      }
      return r;
    }
    end += static_cast<std::size_t>(n);
  }
}

}  // namespace zonewarden::audit
