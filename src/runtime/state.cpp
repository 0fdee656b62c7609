/*
 * Implements the runtime overlay's defaults, validation rules, JSON encoding and JSON decoding. A
 * record read from text starts as an empty State; decode fills it through the per-section field
 * tables, and Validate then checks it, trimming nothing in place but filling an empty visibility
 * with "private". writeJSON fixes the key order once, and both encode and encodeIndented build on
 * it. The confirm digest is taken over the compact encode output, so any change to the writer's
 * keys or order changes every digest. The writer and the four field tables name the same keys,
 * which is what lets a saved file decode back to an equal record.
 */
#include "runtime/state.hpp"

#include "build_settings.hpp"
#include "core/crypto.hpp"
#include "core/utf8.hpp"

namespace zonewarden::runtime {

namespace json = core::json;
using core::fail;
using core::Result;
using core::Status;

namespace {

// Unicode lower-casing as far as it can produce ASCII: besides A-Z, only
// U+0130 (capital I with dot) and U+212A (Kelvin sign) lower-case to ASCII
// letters. Folding them too keeps a look-alike spelling of the private
// organisation from passing for a public remote.
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Each step consumes the n bytes that decode reports. Only the three folded cases are
    // rewritten; every other code point is copied back as its original bytes.
    auto [cp, n] = core::utf8::decode(s);
    if (cp == 0x130) {
      // U+0130 takes two bytes in UTF-8 and is replaced by one byte, so the result can be shorter
      // than the input.
      out += 'i';
    } else if (cp == 0x212A) {
      out += 'k';
    } else if (cp >= 'A' && cp <= 'Z') {
      // Example: "Git@Host" becomes "git@host", so a mixed-case scp-style remote still matches the
      // "git@" test.
      out += static_cast<char>(cp - 'A' + 'a');
    } else {
      out.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

// Setup starts incomplete with an empty GitURL, which keeps the "complete requires git_url" rule
// satisfied. Read is not "public", Write is not "public" and visibility is "private", so
// Defaults() passes Validate as it stands.
State Defaults() {
  State s;
  s.Catalog.GitRef = "main";
  s.Catalog.SkillRoot = "skills";
  s.Catalog.FetchSecs = 900;
  s.Access = {"private", "agent_registry", "agent_registry"};
  s.Write = {true, true, true};
  s.Setup.Complete = false;
  return s;
}

// The URL is trimmed and then folded, so "  GIT@host:o/r" becomes "git@host:o/r" and counts as
// private. An empty URL also counts as private, so public read needs a URL to be set. The
// organisation prefix is searched anywhere in the URL, not only at its start.
bool looksPrivate(std::string_view gitURL) {
  std::string u = lowerForMatch(core::trimSpace(gitURL));
  return u.empty() || u.find(build::kPrivateOrgPrefix) != std::string::npos || u.starts_with("git@");
}

// The checks run in a fixed order and stop at the first failure, and that failure is the message
// callers see. The visibility check uses the trimmed text, but the stored value is rewritten only
// when it is empty, so " public " passes and is kept with its blanks.
Status Validate(State* s) {
  if (s == nullptr) return fail("runtime is nil");
  std::string_view v = core::trimSpace(s->Access.Visibility);
  if (v.empty()) {
    s->Access.Visibility = "private";
    // The old view pointed into the string that was just replaced, so it is taken again from the
    // new value.
    v = s->Access.Visibility;
  }
  if (v != "private" && v != "public") return fail("access.visibility must be private or public");
  // Read and Write are compared exactly, without trimming or folding.
  if (s->Access.Read == "public") {
    if (v != "public") return fail("access.read=public requires access.visibility=public");
    if (looksPrivate(s->Catalog.GitURL)) return fail("access.read=public refused for a private git_url");
  }
  if (s->Access.Write == "public") return fail("write is never public");
  if (s->Setup.Complete && core::trimSpace(s->Catalog.GitURL).empty()) {
    return fail("setup.complete requires catalog.git_url");
  }
  return {};
}

Status State::Validate() { return runtime::Validate(this); }

// This order of sections and members is what the confirm digest covers. Reordering it changes
// every digest and invalidates any plan made beforehand.
void writeJSON(json::Writer& w, const State& s) {
  w.beginObject();
  w.beginObject("catalog");
  w.member("git_url", s.Catalog.GitURL);
  w.member("git_ref", s.Catalog.GitRef);
  w.member("skill_root", s.Catalog.SkillRoot);
  w.member("repo_dir", s.Catalog.RepoDir);
  w.member("work_dir", s.Catalog.WorkDir);
  w.member("fetch_seconds", s.Catalog.FetchSecs);
  w.endObject();
  w.beginObject("access");
  w.member("visibility", s.Access.Visibility);
  w.member("read", s.Access.Read);
  w.member("write", s.Access.Write);
  w.endObject();
  w.beginObject("write");
  w.member("enabled", s.Write.Enabled);
  w.member("push", s.Write.Push);
  w.member("open_pr", s.Write.OpenPR);
  w.endObject();
  w.beginObject("setup");
  w.member("complete", s.Setup.Complete);
  w.endObject();
  w.endObject();
}

std::string encode(const State& s) {
  std::string out;
  json::Writer w(out);
  writeJSON(w, s);
  return out;
}

// The indented form is made by reformatting the compact text, so both forms always carry the same
// values in the same order.
std::string encodeIndented(const State& s) {
  std::string out;
  json::appendIndented(out, encode(s));
  out += '\n';
  return out;
}

// Encoding a State cannot fail (every value has a JSON form); the result
// type leaves room for records that could.
Result<std::string> State::ConfirmDigest() const { return core::crypto::hex(core::crypto::sha256(encode(*this))); }

// The returned decoder holds pointers into c, so c must outlive it. The same holds for the other
// three tables.
json::ObjectDecoder catalogFields(Catalog& c) {
  json::ObjectDecoder d;
  d.field("git_url", &c.GitURL)
      .field("git_ref", &c.GitRef)
      .field("skill_root", &c.SkillRoot)
      .field("repo_dir", &c.RepoDir)
      .field("work_dir", &c.WorkDir)
      .field("fetch_seconds", &c.FetchSecs);
  return d;
}

json::ObjectDecoder accessFields(Access& a) {
  json::ObjectDecoder d;
  d.field("visibility", &a.Visibility).field("read", &a.Read).field("write", &a.Write);
  return d;
}

json::ObjectDecoder writeFields(Write& w) {
  json::ObjectDecoder d;
  d.field("enabled", &w.Enabled).field("push", &w.Push).field("open_pr", &w.OpenPR);
  return d;
}

json::ObjectDecoder setupFields(Setup& s) {
  json::ObjectDecoder d;
  d.field("complete", &s.Complete);
  return d;
}

// The state starts empty rather than from Defaults(), so absent keys leave fields empty, zero or
// false. The section decoders point into this local s, which is returned only after top has
// finished with them.
Result<State> decode(std::string_view text) {
  State s;
  auto catalog = catalogFields(s.Catalog);
  auto access = accessFields(s.Access);
  auto write = writeFields(s.Write);
  auto setup = setupFields(s.Setup);
  json::ObjectDecoder top;
  top.field("catalog", catalog).field("access", access).field("write", write).field("setup", setup);
  if (auto ok = top.decode(text); !ok) return fail(ok.error());
  return s;
}

}  // namespace zonewarden::runtime
