#include "mcp/envelope.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/utf8.hpp"

namespace zonewarden::mcp {

namespace json = core::json;

namespace {

std::string_view trimJSONSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string_view jsonKind(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

namespace {

core::Error typeError(std::string_view raw, std::string_view field) {
  return core::Error(fmt::format("json: cannot unmarshal {} into field {} of type string", jsonKind(raw), field));
}

}  // namespace

core::Result<std::optional<std::string>> rawString(std::string_view raw, std::string_view field) {
  if (raw == "null") return std::nullopt;
  if (raw.size() < 2 || raw.front() != '"') return core::fail(typeError(raw, field));
  return json::unquote(raw);
}

namespace {

bool names(const json::RawMember& m, std::string_view field) {
  return m.key == field || core::equalFold(m.key, field);
}

}  // namespace

core::Status stringField(const std::vector<json::RawMember>& members, std::string_view field, std::string& out) {
  for (const auto& m : members) {
    if (!names(m, field)) continue;
    auto s = rawString(m.raw, field);
    if (!s) return core::fail(s.error());
    if (*s) out = std::move(**s);
  }
  return {};
}

std::string_view rawField(const std::vector<json::RawMember>& members, std::string_view field) {
  std::string_view raw;
  for (const auto& m : members)
    if (names(m, field)) raw = m.raw;
  return raw;
}

core::Result<std::optional<std::string>> stringMember(std::string_view object, std::string_view field) {
  auto members = json::rawMembers(object);
  if (!members) return core::fail(members.error());
  std::optional<std::string> out;
  for (const auto& m : *members) {
    if (!names(m, field)) continue;
    auto s = rawString(m.raw, field);
    if (!s) return core::fail(s.error());
    if (*s) out = std::move(*s);
  }
  return out;
}

core::Result<Request> decodeRequest(std::string_view body) {
  auto members = json::rawMembers(body);
  if (!members) {
    // A null body decodes into nothing and leaves every field empty.
    if (trimJSONSpace(body) == "null") return Request{};
    return core::fail(members.error());
  }
  Request r;
  if (auto st = stringField(*members, "jsonrpc", r.JSONRPC); !st) return core::fail(st.error());
  if (auto st = stringField(*members, "method", r.Method); !st) return core::fail(st.error());
  r.ID = rawField(*members, "id");
  r.Params = rawField(*members, "params");
  return r;
}

void appendResponse(std::string& out, const Response& r) {
  out += R"({"jsonrpc":)";
  json::appendString(out, r.JSONRPC);
  if (!r.ID.empty()) {
    out += R"(,"id":)";
    // The client's bytes: compacted and escaped like everything we write.
    json::Writer(out).raw(r.ID);
  }
  if (!r.Result.empty()) {
    out += R"(,"result":)";
    out += r.Result;  // already written by our own writer
  }
  if (r.Error) {
    fmt::format_to(std::back_inserter(out), R"(,"error":{{"code":{},"message":)", r.Error->Code);
    json::appendString(out, r.Error->Message);
    if (!r.Error->Data.empty()) {
      out += R"(,"data":)";
      out += r.Error->Data;  // already written by our own writer
    }
    out += '}';
  }
  out += '}';
}

std::string encodeResponse(const Response& r) {
  std::string out;
  appendResponse(out, r);
  return out;
}

std::string writeRPC(const Response& r) {
  std::string out;
  appendResponse(out, r);
  out += '\n';
  return out;
}

Response errorResponse(std::string_view id, std::int64_t code, std::string message) {
  return Response{"2.0", std::string(id), {}, RpcError{code, std::move(message)}};
}

std::string errorObject(std::string_view message) {
  std::string out;
  core::json::Writer w(out);
  w.beginObject();
  w.key("error");
  w.string(message);
  w.endObject();
  return out;
}

}  // namespace zonewarden::mcp
