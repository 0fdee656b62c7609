// The write gate that every writing DNS tool passes first, before it reads
// its arguments or the API.
#pragma once

#include "core/error.hpp"
#include "mcp/context.hpp"

namespace zonewarden::dns {

inline constexpr std::string_view kWriteRefused = "not permitted: dns writes require a write token";

// Allows an identity ("tier:slug") whose tier ranks at least "write"; an
// absent identity, one that does not split (such as "write" alone) and any
// other tier are refused with kWriteRefused.
core::Status requireWrite(const mcp::RequestContext& ctx);

}  // namespace zonewarden::dns
