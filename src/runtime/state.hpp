// The runtime overlay: settings an admin agent may change while the service
// runs (catalog, access, write flags) and whether the first-admin setup is
// complete. It lives in runtime.json in the state directory, apart from the
// operator's config.json; see file.hpp for loading and saving it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zonewarden::runtime {

// A git-backed catalog. Only GitURL affects behaviour; the rest is carried.
struct Catalog {
  std::string GitURL;         // "git_url"
  std::string GitRef;         // "git_ref"
  std::string SkillRoot;      // "skill_root"
  std::string RepoDir;        // "repo_dir"
  std::string WorkDir;        // "work_dir"
  std::int64_t FetchSecs = 0;  // "fetch_seconds"
  bool operator==(const Catalog&) const = default;
};

struct Access {
  std::string Visibility;  // "visibility": "private" or "public"
  std::string Read;        // "read"; "public" is special, any other text is free
  std::string Write;       // "write"; never "public"
  bool operator==(const Access&) const = default;
};

struct Write {
  bool Enabled = false;  // "enabled"
  bool Push = false;     // "push"
  bool OpenPR = false;   // "open_pr"
  bool operator==(const Write&) const = default;
};

struct Setup {
  bool Complete = false;  // "complete"
  bool operator==(const Setup&) const = default;
};

// A record built by hand starts empty, zero and false, as a file with
// absent keys does; Defaults() is what a missing file means.
struct State {
  runtime::Catalog Catalog;
  runtime::Access Access;
  runtime::Write Write;
  runtime::Setup Setup;

  // The first failed rule, or success. May fill in an empty visibility
  // with "private", so the record must not be read by another thread
  // meanwhile. Same as runtime::Validate(this).
  core::Status Validate();
  // SHA-256 of the compact JSON form as 64 lower-case hex digits; depends
  // only on the values.
  core::Result<std::string> ConfirmDigest() const;

  bool operator==(const State&) const = default;
};

// The values used while no runtime.json exists.
State Defaults();

// The rules in their fixed order; a null record is "runtime is nil".
core::Status Validate(State* s);

// Whether a catalog URL must never be read publicly: empty, on the private
// organisation, or an scp-style "git@" remote (after trimming, any case).
bool looksPrivate(std::string_view gitURL);

// Writes the state as one JSON object with the file's keys, sections and
// members in their fixed order.
void writeJSON(core::json::Writer& w, const State& s);
// Compact form (the one the confirm digest covers).
std::string encode(const State& s);
// The file's form: two-blank indentation, ": " after keys, a final line feed.
std::string encodeIndented(const State& s);

// Field tables of the sections, bound to the given records, for decoders
// that read a section on its own (the setup wizard's arguments).
core::json::ObjectDecoder catalogFields(Catalog& c);
core::json::ObjectDecoder accessFields(Access& a);
core::json::ObjectDecoder writeFields(Write& w);
core::json::ObjectDecoder setupFields(Setup& s);

// Decodes one JSON object into an empty State by the reading rules (unknown
// keys ignored, case-insensitive match, later duplicate wins, null leaves a
// field). Does not validate. Errors carry the decoder's message.
core::Result<State> decode(std::string_view text);

}  // namespace zonewarden::runtime
