// The answers of resources/read and prompts/get: the registry's resource
// or prompt, or an invalid-params error that says why (an unknown URI
// names itself).
#include "core/json.hpp"
#include "mcp/answers.hpp"
#include "mcp/server.hpp"

namespace zonewarden::mcp {

namespace json = core::json;

namespace {

// Prompt arguments: an object of strings; null or missing means none.
std::optional<PromptArgs> promptArgs(std::string_view raw) {
  PromptArgs out;
  if (raw.empty() || raw == "null") return out;
  auto members = json::rawMembers(raw);
  if (!members) return std::nullopt;
  for (const auto& m : *members) {
    auto s = rawString(m.raw, m.key);
    if (!s) return std::nullopt;
    out.insert_or_assign(m.key, s->value_or(std::string()));
  }
  return out;
}

}  // namespace

void answerResourceRead(const Server& s, const Request& req, Response& r) {
  auto uri = stringMember(req.Params, "uri");
  if (!uri || !*uri || (*uri)->empty()) return fail(r, kInvalidParams, "uri required");
  auto body = s.Tools->ReadResource(**uri);
  if (!body) {
    fail(r, kInvalidParams, body.error().message());
    // An unknown URI names itself, so a client can tell it from a failing
    // producer.
    if (body.error().is(ErrUnknownResource)) {
      json::Writer w(r.Error->Data);
      w.beginObject();
      w.key("uri");
      w.string(**uri);
      w.endObject();
    }
    return;
  }
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("contents");
  w.beginArray();
  w.beginObject();
  w.key("uri");
  w.string(**uri);
  w.key("mimeType");
  w.string(body->mimeType);
  w.key("text");
  w.string(body->text);
  w.endObject();
  w.endArray();
  w.endObject();
  r.Result = std::move(out);
}

void answerPromptGet(const Server& s, const Request& req, Response& r) {
  auto p = nameAndArgs(req.Params);
  std::optional<PromptArgs> args;
  if (p) args = promptArgs(p->arguments);
  if (!p || !args || p->name.empty()) return fail(r, kInvalidParams, "name required");
  auto text = s.Tools->GetPrompt(p->name, *args);
  if (!text) return fail(r, kInvalidParams, text.error().message());
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("description");
  w.string(text->description);
  w.key("messages");
  w.beginArray();
  w.beginObject();
  w.key("role");
  w.string("user");
  w.key("content");
  w.beginObject();
  w.key("type");
  w.string("text");
  w.key("text");
  w.string(text->text);
  w.endObject();
  w.endObject();
  w.endArray();
  w.endObject();
  r.Result = std::move(out);
}

}  // namespace zonewarden::mcp
