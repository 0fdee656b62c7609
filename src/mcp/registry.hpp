// Everything an MCP client can list and call: tools, resources and prompts.
// Filled at start-up, read by every request. Handlers always run outside the
// registry's lock, so a slow tool never blocks listing or other calls, and a
// handler may itself use the registry.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "mcp/context.hpp"
#include "mcp/tool.hpp"

namespace zonewarden::mcp {

// Recognise with err.is(ErrUnknownTool); the text reads "unknown tool: NAME".
extern const core::ErrorKind ErrUnknownTool;
// Recognise with err.is(ErrUnknownResource): no resource has that URI.
extern const core::ErrorKind ErrUnknownResource;

struct Tool {
  std::string Name;
  std::string Description;
  // The input schema as compact JSON (an object, keys in byte order).
  std::string InputSchema;
};

struct Resource {
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
};

struct PromptArg {
  std::string Name;
  std::string Description;
  bool Required = false;
};

struct Prompt {
  std::string Name;
  std::string Description;
  std::vector<PromptArg> Arguments;
};

struct ToolContent {
  std::string Type;
  std::string Text;
};

struct CallResult {
  std::vector<ToolContent> Content;
  bool IsError = false;
};

using PromptArgs = std::map<std::string, std::string>;

// A tool returns any JSON value (null when it has nothing to say) or an error.
using ToolResult = core::Result<boost::json::value>;
using ResourceHandler = std::function<core::Result<std::string>()>;
using PromptHandler = std::function<core::Result<std::string>(const PromptArgs& arguments)>;

struct ResourceBody {
  std::string text;
  std::string mimeType;
};

struct PromptText {
  std::string text;
  std::string description;
};

class Registry {
 public:
  // Registers a declared tool: its input schema from its field table, and
  // one handler that passes the tool's gate, decodes the arguments once
  // (through the table, or the tool's own decoder) and hands the typed
  // value to `handler` (ToolResult(const RequestContext&, In)). Replaces any
  // tool of that name.
  template <typename In, typename Handler>
  core::Status Declare(const Declaration<In>& d, Handler handler);

  // Whether a call of this tool must run where it may wait: true for a
  // registered tool not declared with mayWait false.
  bool MayBlock(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Whether a registered tool was registered as Effect::Writes.
  bool Writes(std::string_view name) const;
  // Whether a registered tool was declared with judgesScope.
  bool JudgesScope(std::string_view name) const;
  // Sorted by name in byte order.
  std::vector<Tool> List() const;
  // Runs the tool with arguments exactly as given; absent, empty or "null"
  // arguments become "{}". An unregistered name gives ErrUnknownTool.
  ToolResult CallContext(const RequestContext& ctx, std::string_view name, std::string_view arguments) const;
  // The same with the arguments parsed already.
  ToolResult Call(const RequestContext& ctx, std::string_view name, const Arguments& arguments) const;

  // An empty media type becomes "text/markdown".
  void RegisterResource(std::string_view uri, std::string_view name, std::string_view description,
                        std::string_view mimeType, ResourceHandler handler);
  std::vector<Resource> ListResources() const;  // sorted by URI
  core::Result<ResourceBody> ReadResource(std::string_view uri) const;
  bool HasResources() const;

  void RegisterPrompt(std::string_view name, std::string_view description, std::vector<PromptArg> arguments,
                      PromptHandler handler);
  std::vector<Prompt> ListPrompts() const;  // sorted by name
  // Every required argument must be present and non-empty.
  core::Result<PromptText> GetPrompt(std::string_view name, const PromptArgs& arguments) const;
  bool HasPrompts() const;

 private:
  // Runs one call of a tool on its parsed arguments.
  using Run = std::function<ToolResult(const RequestContext& ctx, const Arguments& arguments)>;
  // Entries are immutable once built; a lookup copies the pointer, so the
  // handler runs after the lock is gone even if the entry is replaced.
  struct registered {
    Tool tool;
    Run run;
    bool nonBlocking = false;
    Effect effect = Effect::Reads;
    bool judgesScope = false;
  };
  struct registeredResource {
    Resource res;
    ResourceHandler handler;
  };
  struct registeredPrompt {
    Prompt prompt;
    PromptHandler handler;
  };
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <typename T>
  using table = std::unordered_map<std::string, std::shared_ptr<const T>, hash, std::equal_to<>>;

  void store(std::string_view name, std::string_view description, std::string inputSchema, Run run, Effect effect,
             bool nonBlocking, bool judgesScope);
  template <typename T>
  std::shared_ptr<const T> find(const table<T>& t, std::string_view key) const;

  mutable std::shared_mutex mu_;
  table<registered> tools_;
  table<registeredResource> resources_;
  table<registeredPrompt> prompts_;
};

template <typename In, typename Handler>
core::Status Registry::Declare(const Declaration<In>& d, Handler handler) {
  Run run = [d, handler = std::move(handler)](const RequestContext& ctx, const Arguments& args) -> ToolResult {
    if (d.gate != nullptr) {
      if (auto ok = d.gate(ctx); !ok) return core::fail(std::move(ok.error()));
    }
    In in{};
    if constexpr (!std::is_same_v<In, NoArguments>) {
      core::Status ok;
      if (d.decode != nullptr) {
        auto decoded = d.decode(args);
        if (decoded) in = std::move(*decoded);
        else ok = core::fail(std::move(decoded.error()));
      } else {
        ok = decodeFields(d.fields, args, in);
      }
      if (!ok) return core::fail(d.malformed != nullptr ? d.malformed(std::move(ok.error())) : std::move(ok.error()));
    }
    return handler(ctx, std::move(in));
  };
  store(d.name, d.description, inputSchema(schemaOf(d.fields)), std::move(run), d.effect, !d.mayWait, d.judgesScope);
  return {};
}

// JSON forms served to clients.
void writeTool(core::json::Writer& w, const Tool& t);
void writeResource(core::json::Writer& w, const Resource& r);
void writePrompt(core::json::Writer& w, const Prompt& p);
void writeCallResult(core::json::Writer& w, const CallResult& r);

}  // namespace zonewarden::mcp
