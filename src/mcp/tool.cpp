/*
 * Keeps a tool call's arguments as a view of the sent text and parses their top-level members at
 * most once, on first need, treating empty text or JSON null as an object without members. The key
 * list and the decoder both read that cached parse, including a cached failure. inputSchema
 * renders a field table as JSON Schema, with properties sorted by name and "required" in table
 * order.
 */
#include "mcp/tool.hpp"

#include <algorithm>

namespace zonewarden::mcp {

namespace json = core::json;

namespace {

// Empty text has no members. When rawMembers fails, text whose first non-blank byte is 'n' and
// that is valid JSON must be null, so " null " yields no members while "nul" keeps the error.
core::Result<std::vector<json::RawMember>> membersOf(std::string_view sent) {
  if (sent.empty()) return std::vector<json::RawMember>{};
  auto members = json::rawMembers(sent);
  // Null decodes into nothing.
  if (!members) {
    auto at = sent.find_first_not_of(" \t\r\n");
    if (at != std::string_view::npos && sent[at] == 'n' && json::validate(sent)) return std::vector<json::RawMember>{};
  }
  return members;
}

std::string_view typeWord(JsonType t) {
  switch (t) {
    case JsonType::String: return "string";
    case JsonType::Boolean: return "boolean";
    case JsonType::Integer: return "integer";
    case JsonType::Object: return "object";
    case JsonType::Array: return "array";
  }
  // Reached only for a value outside the enumerators.
  return "object";
}

}  // namespace

Arguments::Arguments(std::string_view sent) : sent_(sent) {}

const core::Result<std::vector<json::RawMember>>& Arguments::parsed() const {
  // A failed parse is cached as well, so later reads of the error do not parse again.
  if (!members_) members_.emplace(membersOf(sent_));
  return *members_;
}

std::string_view Arguments::text() const noexcept {
  // Only empty text or exactly "null" becomes "{}"; any other text is passed as sent.
  return sent_.empty() || sent_ == "null" ? std::string_view("{}") : sent_;
}

std::optional<std::vector<std::string>> Arguments::keys() const {
  const auto& members = parsed();
  if (!members) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(members->size());
  for (const auto& m : *members) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  // For {"b":1,"a":2,"b":3} the result is ["a","b"].
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());  // a repeated key is one key
  return keys;
}

std::string inputSchema(std::span<const FieldSchema> fields) {
  std::vector<const FieldSchema*> byName;
  for (const auto& f : fields) byName.push_back(&f);
  // Sorting pointers orders the properties by name without touching the table, whose order
  // "required" keeps.
  std::sort(byName.begin(), byName.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("properties");
  w.beginObject();
  for (const auto* f : byName) {
    w.key(f->name);
    w.beginObject();
    if (!f->description.empty()) {
      w.key("description");
      w.string(f->description);
    }
    w.key("type");
    w.string(typeWord(f->type));
    w.endObject();
  }
  w.endObject();
  // With no required field the "required" member is left out entirely.
  if (std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.required; })) {
    w.key("required");
    w.beginArray();
    for (const auto& f : fields)
      if (f.required) w.string(f.name);
    w.endArray();
  }
  w.key("type");
  w.string("object");
  w.endObject();
  return out;
}

}  // namespace zonewarden::mcp
