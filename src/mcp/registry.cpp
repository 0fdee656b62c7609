#include "mcp/registry.hpp"

#include <algorithm>
#include <mutex>

#include "core/format.hpp"

namespace zonewarden::mcp {

namespace bj = boost::json;
namespace json = core::json;

const core::ErrorKind ErrUnknownTool{"unknown tool"};
const core::ErrorKind ErrUnknownResource{"unknown resource"};

namespace {

// Copies the records out of a table and sorts them by key, byte-wise.
template <typename Map, typename Entry, typename Rec>
std::vector<Rec> sortedRecords(const Map& table, Rec Entry::*member, std::string Rec::*key) {
  std::vector<Rec> out;
  out.reserve(table.size());
  for (const auto& kv : table) out.push_back((*kv.second).*member);
  std::sort(out.begin(), out.end(), [&](const Rec& a, const Rec& b) { return a.*key < b.*key; });
  return out;
}

}  // namespace

template <typename T>
std::shared_ptr<const T> Registry::find(const table<T>& t, std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = t.find(key);
  return it == t.end() ? nullptr : it->second;
}

void Registry::store(std::string_view name, std::string_view description, std::string inputSchema, Run run,
                     Effect effect, bool nonBlocking, bool judgesScope) {
  auto e = std::make_shared<const registered>(
      registered{Tool{std::string(name), std::string(description), std::move(inputSchema)}, std::move(run),
                 nonBlocking, effect, judgesScope});
  std::unique_lock lock(mu_);
  tools_.insert_or_assign(std::string(name), std::move(e));
}

bool Registry::MayBlock(std::string_view name) const {
  auto e = find(tools_, name);
  return e && !e->nonBlocking;
}

bool Registry::Has(std::string_view name) const { return find(tools_, name) != nullptr; }

bool Registry::Writes(std::string_view name) const {
  auto e = find(tools_, name);
  return e && e->effect == Effect::Writes;
}

bool Registry::JudgesScope(std::string_view name) const {
  auto e = find(tools_, name);
  return e && e->judgesScope;
}

std::vector<Tool> Registry::List() const {
  std::shared_lock lock(mu_);
  return sortedRecords(tools_, &registered::tool, &Tool::Name);
}

ToolResult Registry::CallContext(const RequestContext& ctx, std::string_view name,
                                 std::string_view arguments) const {
  return Call(ctx, name, Arguments(arguments));
}

ToolResult Registry::Call(const RequestContext& ctx, std::string_view name, const Arguments& arguments) const {
  auto e = find(tools_, name);
  if (!e) return core::fail(core::Error(ErrUnknownTool, fmt::format("unknown tool: {}", name)));
  return e->run(ctx, arguments);
}

void Registry::RegisterResource(std::string_view uri, std::string_view name, std::string_view description,
                                std::string_view mimeType, ResourceHandler handler) {
  auto e = std::make_shared<const registeredResource>(registeredResource{
      Resource{std::string(uri), std::string(name), std::string(description),
               mimeType.empty() ? std::string("text/markdown") : std::string(mimeType)},
      std::move(handler)});
  std::unique_lock lock(mu_);
  resources_.insert_or_assign(std::string(uri), std::move(e));
}

std::vector<Resource> Registry::ListResources() const {
  std::shared_lock lock(mu_);
  return sortedRecords(resources_, &registeredResource::res, &Resource::URI);
}

core::Result<ResourceBody> Registry::ReadResource(std::string_view uri) const {
  auto e = find(resources_, uri);
  if (!e) return core::fail(core::Error(ErrUnknownResource, fmt::format("unknown resource {}", core::quoted(uri))));
  auto text = e->handler();
  if (!text) return core::fail(text.error());
  return ResourceBody{std::move(*text), e->res.MimeType};
}

bool Registry::HasResources() const {
  std::shared_lock lock(mu_);
  return !resources_.empty();
}

void Registry::RegisterPrompt(std::string_view name, std::string_view description, std::vector<PromptArg> arguments,
                              PromptHandler handler) {
  auto e = std::make_shared<const registeredPrompt>(registeredPrompt{
      Prompt{std::string(name), std::string(description), std::move(arguments)}, std::move(handler)});
  std::unique_lock lock(mu_);
  prompts_.insert_or_assign(std::string(name), std::move(e));
}

std::vector<Prompt> Registry::ListPrompts() const {
  std::shared_lock lock(mu_);
  return sortedRecords(prompts_, &registeredPrompt::prompt, &Prompt::Name);
}

core::Result<PromptText> Registry::GetPrompt(std::string_view name, const PromptArgs& arguments) const {
  auto e = find(prompts_, name);
  if (!e) return core::fail(fmt::format("unknown prompt {}", core::quoted(name)));
  for (const auto& a : e->prompt.Arguments) {
    if (!a.Required) continue;
    auto it = arguments.find(a.Name);
    if (it == arguments.end() || it->second.empty())
      return core::fail(fmt::format("prompt {} requires argument {}", core::quoted(name), core::quoted(a.Name)));
  }
  auto text = e->handler(arguments);
  if (!text) return core::fail(text.error());
  return PromptText{std::move(*text), e->prompt.Description};
}

bool Registry::HasPrompts() const {
  std::shared_lock lock(mu_);
  return !prompts_.empty();
}

void writeTool(json::Writer& w, const Tool& t) {
  w.beginObject();
  w.member("name", t.Name);
  w.memberIfSet("description", t.Description);
  w.key("inputSchema");
  w.raw(t.InputSchema);
  w.endObject();
}

void writeResource(json::Writer& w, const Resource& r) {
  w.beginObject();
  w.member("uri", r.URI);
  w.member("name", r.Name);
  w.memberIfSet("description", r.Description);
  w.memberIfSet("mimeType", r.MimeType);
  w.endObject();
}

void writePrompt(json::Writer& w, const Prompt& p) {
  w.beginObject();
  w.member("name", p.Name);
  w.memberIfSet("description", p.Description);
  if (!p.Arguments.empty()) {
    w.beginArray("arguments");
    for (const auto& a : p.Arguments) {
      w.beginObject();
      w.member("name", a.Name);
      w.memberIfSet("description", a.Description);
      if (a.Required) w.member("required", true);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

void writeCallResult(json::Writer& w, const CallResult& r) {
  w.beginObject();
  w.beginArray("content");
  for (const auto& c : r.Content) {
    w.beginObject();
    w.member("type", c.Type);
    w.memberIfSet("text", c.Text);
    w.endObject();
  }
  w.endArray();
  if (r.IsError) w.member("isError", true);
  w.endObject();
}

}  // namespace zonewarden::mcp
