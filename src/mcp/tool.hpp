// A tool declared once: its input fields (name, JSON type, required or
// not, description, and where each goes in the tool's typed arguments),
// from which both its input schema and its decoder come, and what the call
// layers need to know of it (tier gate, may it wait, effect).
//
// The arguments of a call are parsed once (Arguments); the decoder, the
// audit entry's argument keys and the handler all read that one parse.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "mcp/context.hpp"

namespace zonewarden::mcp {

// What a tool does to the world: Writes marks a tool that changes state
// outside the service (DNS records, the runtime overlay), which the server
// refuses while a failed audit trail should stop writes.
enum class Effect { Reads, Writes };

enum class JsonType { String, Boolean, Integer, Object, Array };

// The arguments of one tools/call as the client sent them, parsed once.
// Views into the sent text, which must outlive this.
class Arguments {
 public:
  explicit Arguments(std::string_view sent);

  // The exact bytes sent; empty when the call had no "arguments".
  std::string_view sent() const noexcept { return sent_; }
  // What a tool reads: the bytes sent, "{}" when absent or null.
  std::string_view text() const noexcept;
  // Whether the arguments are an object, or absent, or null (no members).
  bool decodable() const { return parsed().has_value(); }
  // The object's members in source order (every repeated key kept); only
  // when decodable.
  const std::vector<core::json::RawMember>& members() const { return *parsed(); }
  // Why they are not decodable.
  const core::Error& error() const { return parsed().error(); }
  // The top-level key names in byte order, a repeated key once ([] for
  // absent or null), or nullopt when the arguments are not an object.
  std::optional<std::vector<std::string>> keys() const;

 private:
  // Parsed on first use, once: a tool that takes the text as sent (and is
  // not audited with its keys) never pays for it. One call's arguments are
  // read by one thread at a time.
  const core::Result<std::vector<core::json::RawMember>>& parsed() const;

  std::string_view sent_;
  mutable std::optional<core::Result<std::vector<core::json::RawMember>>> members_;
};

// A field whose value the tool's own decoder reads (Declaration::decode);
// the table still gives its schema, with the JSON type given here.
struct OwnDecoder {
  JsonType type = JsonType::Object;
};

// One input field of a tool. The JSON type follows from where it goes: a
// string, an optional boolean, an optional integer (int64: no quotes,
// fractions or exponents), or an object for the tool's own decoder. A null
// leaves a string as it was and makes an optional absent again.
template <typename In>
struct Field {
  using Target = std::variant<std::string In::*, std::optional<bool> In::*, std::optional<std::int64_t> In::*,
                              OwnDecoder>;
  std::string_view name;
  Target target;
  bool required = false;
  std::string_view description = {};

  JsonType type() const noexcept {
    switch (target.index()) {
      case 0: return JsonType::String;
      case 1: return JsonType::Boolean;
      case 2: return JsonType::Integer;
      default: break;
    }
    const auto* own = std::get_if<OwnDecoder>(&target);
    return own != nullptr ? own->type : JsonType::Object;
  }
};

// The part of a field that the schema shows.
struct FieldSchema {
  std::string_view name;
  JsonType type;
  bool required;
  std::string_view description;
};

// The input schema of a field table as JSON text: {"properties": {...},
// "required": [...] (in table order; left out when none), "type": "object"},
// each property {"description" (when given), "type"}.
std::string inputSchema(std::span<const FieldSchema> fields);

template <typename In>
std::vector<FieldSchema> schemaOf(std::span<const Field<In>> fields) {
  std::vector<FieldSchema> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(FieldSchema{f.name, f.type(), f.required, f.description});
  return out;
}

// The table as a decoder into `in` (the JSON decoder's rules: exact name,
// else without regard to ASCII case; the later of repeated members wins;
// a wrong type is an error). Fields of the tool's own decoder are left for
// that decoder to add.
template <typename In>
core::json::ObjectDecoder decoderOf(std::span<const Field<In>> fields, In& in) {
  core::json::ObjectDecoder d;
  d.reserve(fields.size());
  for (const auto& f : fields) {
    std::visit(
        [&](auto target) {
          if constexpr (!std::is_same_v<decltype(target), OwnDecoder>) d.field(f.name, &(in.*target));
        },
        f.target);
  }
  return d;
}

// Decodes the arguments into `in` through the table, in source order.
// Fields of the tool's own decoder, and members that name no field, are
// skipped. Arguments that are not an object (nor null) are the parse's
// error.
template <typename In>
core::Status decodeFields(std::span<const Field<In>> fields, const Arguments& args, In& in) {
  if (!args.decodable()) return core::fail(args.error());
  return decoderOf(fields, in).decode(args.members());
}

// A tool as declared once. The handler gets the typed arguments after the
// gate has let the caller through and the table (or the tool's own decoder)
// has decoded them.
template <typename In>
struct Declaration {
  std::string_view name;
  std::string_view description;
  std::span<const Field<In>> fields = {};
  // Reads by default.
  Effect effect = Effect::Reads;
  // False for a tool that never waits (no file, network or process I/O, no
  // lock held across such I/O): its calls run on the connection's thread.
  bool mayWait = true;
  // The tier gate, before the arguments are decoded; its refusal is the
  // call's error. Null: every admitted caller.
  core::Status (*gate)(const RequestContext&) = nullptr;
  // How a decoding error reads to the caller; null: as the decoder says.
  core::Error (*malformed)(core::Error cause) = nullptr;
  // A decoder of the tool's own, for tables with OwnDecoder fields.
  core::Result<In> (*decode)(const Arguments&) = nullptr;
  // The handler judges the caller's scope itself, with the zone of its
  // arguments first (a scope's rules go zones, tools, types, names); for
  // every other tool the dispatcher judges the tools rule before the call.
  bool judgesScope = false;
};

// A tool without arguments: whatever is sent is ignored.
struct NoArguments {};

}  // namespace zonewarden::mcp
