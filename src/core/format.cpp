#include "core/format.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/utf8.hpp"

namespace zonewarden::core {
namespace {

void appendPlain(std::string& out, const FmtArg& a) {
  switch (a.type()) {
    case FmtArg::Type::Text: out += a.text(); break;
    case FmtArg::Type::Signed: out += fmt::format("{}", a.i()); break;
    case FmtArg::Type::Unsigned: out += fmt::format("{}", a.u()); break;
    case FmtArg::Type::Float: out += fmt::format("{}", a.d()); break;
    case FmtArg::Type::Bool: out += a.u() != 0 ? "true" : "false"; break;
    case FmtArg::Type::Err: out += a.err()->message(); break;
  }
}

void appendOctal(std::string& out, const FmtArg& a, bool alt) {
  std::uint64_t v = 0;
  bool neg = false;
  if (a.type() == FmtArg::Type::Signed) {
    neg = a.i() < 0;
    v = neg ? static_cast<std::uint64_t>(-(a.i() + 1)) + 1 : static_cast<std::uint64_t>(a.i());
  } else if (a.type() == FmtArg::Type::Unsigned) {
    v = a.u();
  } else {
    out += "%!o(";
    appendPlain(out, a);
    out += ')';
    return;
  }
  if (neg) out += '-';
  std::string digits = fmt::format("{:o}", v);
  if (alt && digits != "0") out += '0';
  out += digits;
}

}  // namespace

std::string vformat(std::string_view tmpl, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  const FmtArg* next = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '%' || i + 1 >= tmpl.size()) {
      out += c;
      continue;
    }
    char verb = tmpl[++i];
    bool alt = false;
    if (verb == '#' && i + 1 < tmpl.size()) {
      alt = true;
      verb = tmpl[++i];
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    switch (verb) {
      case 'o': appendOctal(out, a, alt); break;
      case 'q':
        if (a.type() == FmtArg::Type::Text) {
          out += quote(a.text());
        } else if (a.type() == FmtArg::Type::Err) {
          out += quote(a.err()->message());
        } else {
          appendPlain(out, a);
        }
        break;
      default: appendPlain(out, a); break;  // s, d, v, w
    }
  }
  return out;
}

Error verrorf(std::string_view tmpl, std::initializer_list<FmtArg> args) {
  std::string msg = vformat(tmpl, args);
  for (const FmtArg& a : args) {
    if (a.type() == FmtArg::Type::Err) return Error::wrap(std::move(msg), *a.err());
  }
  return Error(std::move(msg));
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = utf8::decode(s.substr(i));
    if (cp == utf8::kInvalid) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (utf8::isPrint(cp)) {
      utf8::append(out, cp);
    } else if (cp < 0x80) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
    }
  }
  out += '"';
  return out;
}

}  // namespace zonewarden::core
