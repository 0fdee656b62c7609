-- tools/call of a tool ("ping" unless named) on an initialised streamable session.
-- Usage: wrk ... -s call.lua URL -- SESSION_ID TOKEN [TOOL [ARGUMENTS_JSON]]
-- Each request carries its own JSON-RPC id (threads draw from disjoint ranges).
local counter = 0
local headers
local tool = "ping"
local arguments = "{}"

local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("base", threads * 100000000)
end

function init(args)
  counter = tonumber(base) or 0
  headers = {
    ["Content-Type"] = "application/json",
    ["Accept"] = "application/json, text/event-stream",
    ["Mcp-Session-Id"] = args[1] or "",
    ["MCP-Protocol-Version"] = "2025-06-18",
    ["Authorization"] = "Bearer " .. (args[2] or ""),
  }
  tool = args[3] or tool
  arguments = args[4] or arguments
end

function request()
  counter = counter + 1
  local body = '{"jsonrpc":"2.0","id":' .. counter ..
      ',"method":"tools/call","params":{"name":"' .. tool .. '","arguments":' .. arguments .. '}}'
  return wrk.format("POST", "/mcp", headers, body)
end
