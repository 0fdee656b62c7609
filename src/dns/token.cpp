#include "dns/token.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace zonewarden::dns {

using core::fail;

namespace {

// Zeroes a fixed buffer on every way out of readToken.
struct Scrubbed {
  std::array<char, kMaxTokenBytes> bytes{};
  ~Scrubbed() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

void wipeString(std::string& s) noexcept {
  // Growing within the capacity never reallocates.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

core::Result<std::string> readToken(const std::string& path) {
  if (path.empty()) return fail("cloudflare token file is empty");
  auto fd = core::fs::openNoFollow(path);
  if (!fd) return fail(core::errorf("cloudflare token file: {}", fd.error()));
  auto st = core::fs::fstat(fd->get());
  if (!st) return fail(core::errorf("cloudflare token file: {}", st.error()));
  if (!core::fs::isRegular(*st) || core::fs::permBits(*st) != 0600) {
    return fail("cloudflare token file must be a regular file mode 0600");
  }
  if (st->st_size <= 0 || st->st_size > static_cast<off_t>(kMaxTokenBytes)) {
    return fail("cloudflare token file is empty or too large");
  }
  // Read exactly the size the status reported into a buffer that is zeroed
  // afterwards; a string grown by appends would leave copies behind.
  Scrubbed buf;
  const auto want = static_cast<std::size_t>(st->st_size);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd->get(), buf.bytes.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(core::errorf("cloudflare token file: {}", core::fs::sysError("read", path, errno)));
    if (n == 0) return fail(core::errorf("cloudflare token file: {}", core::Error("short read")));
    got += static_cast<std::size_t>(n);
  }
  std::string_view text = core::trimSpace(std::string_view(buf.bytes.data(), want));
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return fail("cloudflare token file is malformed");
  }
  // Cloudflare's tokens are ASCII; any other byte could come back from the
  // API in another encoding that the redaction would not find.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c < '!' || c > '~'; })) {
    return fail("cloudflare token file is malformed: a byte outside printable ASCII (Cloudflare's tokens are ASCII)");
  }
  return std::string(text);
}

}  // namespace zonewarden::dns
