// The canonical form of a host or zone name, used by every name comparison
// of the DNS tools.
#pragma once

#include <string>
#include <string_view>

namespace zonewarden::dns {

// Trimmed of white space, ASCII letters in lower case, then one trailing "."
// removed: "Example.COM." -> "example.com", "a.." -> "a.".
std::string canonHost(std::string_view s);

}  // namespace zonewarden::dns
