#include "audit/head_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/json/value.hpp>

#include "audit/entry.hpp"
#include "audit/verify.hpp"
#include "core/crypto.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

namespace zonewarden::audit {

namespace fs = core::fs;
using core::fail;

namespace {

std::string headSeal(std::string_view key, const Head& h) {
  return sealOf(key, fmt::format("{}:{}", h.entries, h.hash));
}

// The "entryHash" of line n (1-based) of the trail, or "" when it has
// fewer lines; read in bounded memory.
core::Result<std::string> hashOfLine(const std::string& path, std::uint64_t n) {
  auto fd = fs::openNoFollow(path);
  if (!fd) return fail(fd.error());
  std::string chunk(1 << 20, '\0');
  std::string line;
  std::uint64_t at = 1;  // the line being read
  for (;;) {
    ssize_t got = ::read(fd->get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fs::sysError("read", path, errno));
    if (got == 0) return std::string();
    std::string_view part(chunk.data(), static_cast<std::size_t>(got));
    while (!part.empty()) {
      auto nl = part.find('\n');
      if (at == n) line.append(part.substr(0, nl));
      if (nl == std::string_view::npos) break;
      if (at == n) {
        auto h = checkLine(line);
        if (!h) return fail(h.error());
        return std::move(h->entryHash);
      }
      ++at;
      part.remove_prefix(nl + 1);
    }
  }
}

}  // namespace

core::Status SaveHead(const std::string& path, const Head& head, std::string_view sealKey) {
  boost::json::object o{{"entries", head.entries}, {"hash", head.hash}, {"seal", headSeal(sealKey, head)}};
  const std::string data = core::json::write(boost::json::value(std::move(o))) + "\n";
  const std::string tmp = path + ".tmp";
  auto fd = fs::openTruncNoFollow(tmp, 0600);
  if (!fd) return fail(fd.error());
  auto discard = [&](core::Error e) -> core::Status {
    (void)fd->close();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto ok = fs::writeAll(fd->get(), data); !ok) return discard(ok.error());
  if (::fchmod(fd->get(), 0600) != 0) return discard(fs::sysError("chmod", tmp, errno));
  if (auto ok = fs::sync(fd->get()); !ok) return discard(ok.error());
  if (auto ok = fd->close(); !ok) return discard(ok.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(fs::sysError("rename", path, errno));
  return fs::syncDir(fs::dirName(path));
}

core::Result<std::optional<Head>> LoadHead(const std::string& path, std::string_view sealKey) {
  auto st = fs::lstat(path);
  if (!st && st.error().sysErrno() == ENOENT) return std::optional<Head>();
  auto text = fs::readVerified(path, [&](const struct stat& s) -> core::Status {
    if (!fs::isRegular(s)) return fail(fmt::format("audit head {} is not a regular file", path));
    if (fs::groupOrWorldWritable(s)) return fail(fmt::format("audit head {} is group- or world-writable", path));
    return {};
  });
  if (!text) {
    if (text.error().sysErrno() == 0) return fail(text.error());
    return fail(core::errorf("audit head {}: {}", path, text.error()));
  }
  auto v = core::json::parse(*text);
  const boost::json::object* o = v ? v->if_object() : nullptr;
  const auto* entries = o ? o->if_contains("entries") : nullptr;
  const auto* hash = o ? o->if_contains("hash") : nullptr;
  const auto* seal = o ? o->if_contains("seal") : nullptr;
  if (entries == nullptr || !(entries->is_uint64() || entries->is_int64()) || hash == nullptr || !hash->is_string() ||
      seal == nullptr || !seal->is_string()) {
    return fail(
        fmt::format("audit head {} is not a kept head -- restore it, or move it aside only together with the "
                    "trail it belongs to",
                    path));
  }
  Head h{entries->to_number<std::uint64_t>(), std::string(hash->get_string())};
  if (seal->get_string() != headSeal(sealKey, h)) {
    return fail(
        fmt::format("audit head {} does not carry the seal of the trail's key: it was altered or belongs to "
                    "another key -- restore it, or move it aside only together with the trail it belongs to",
                    path));
  }
  return std::optional<Head>(std::move(h));
}

core::Status ReachesHead(const std::string& trail, const Head& now, const Head& kept, const std::string& headFile) {
  auto refuse = [&](std::string_view what) {
    return fail(fmt::format(
        "audit trail {} {}; the head kept in {} is {} entries {}, the trail's is {} entries {}; the service never "
        "repairs a trail: check it with \"zonewarden audit-verify -trail {}\", restore it from a copy, or move it "
        "aside together with {}",
        trail, what, headFile, kept.entries, kept.hash, now.entries, now.hash.empty() ? "(none)" : now.hash, trail,
        headFile));
  };
  if (now.entries < kept.entries) return refuse("is shorter than its last kept head: it was cut");
  std::string hash = now.hash;
  if (now.entries > kept.entries && kept.entries > 0) {
    auto h = hashOfLine(trail, kept.entries);
    if (!h) return fail(core::errorf("audit trail {}: {}", trail, h.error()));
    hash = std::move(*h);
  }
  if (kept.entries > 0 && hash != kept.hash) return refuse("does not reach its last kept head: it was rewritten");
  return {};
}

}  // namespace zonewarden::audit
