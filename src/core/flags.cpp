#include "core/flags.hpp"

#include <iostream>

#include "core/format.hpp"

namespace zonewarden::core::flags {

const ErrorKind kHelpRequested{"flag: help requested"};

Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", quoted(s)));
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void FlagSet::stringVar(std::string& target, std::string name, std::string def, std::string usage) {
  target = def;
  Flag f;
  f.str = &target;
  f.def = std::move(def);
  f.usage = std::move(usage);
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::boolVar(bool& target, std::string name, bool def, std::string usage) {
  target = def;
  Flag f;
  f.isBool = true;
  f.boolean = &target;
  f.def = def ? "true" : "false";
  f.usage = std::move(usage);
  flags_.insert_or_assign(std::move(name), std::move(f));
}

bool FlagSet::isSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  for (;;) {
    auto more = parseOne(args, i);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

Result<bool> FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& i) {
  if (i >= args.size()) return false;
  std::string_view s = args[i];
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      return false;
    }
  }
  std::string_view name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail(report(fmt::format("bad flag syntax: {}", s)));
  }
  ++i;
  bool hasValue = false;
  std::string_view value;
  // The name cannot start with '=', so searching from 1 finds the separator.
  if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
    hasValue = true;
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return fail(Error(kHelpRequested, "flag: help requested"));
    }
    return fail(report(fmt::format("flag provided but not defined: -{}", name)));
  }
  return apply(name, it->second, hasValue, value, args, i);
}

Result<bool> FlagSet::apply(std::string_view name, Flag& f, bool hasValue, std::string_view value,
                            const std::vector<std::string>& args, std::size_t& i) {
  if (f.isBool) {
    // A bool flag only takes "=value": "-check-config false" is the flag
    // followed by a non-flag argument.
    auto b = parseBool(hasValue ? value : "true");
    if (!b) return fail(report(fmt::format("invalid boolean value {} for -{}: parse error", quoted(value), name)));
    *f.boolean = *b;
  } else {
    if (!hasValue) {
      if (i >= args.size()) return fail(report(fmt::format("flag needs an argument: -{}", name)));
      value = args[i++];
    }
    *f.str = std::string(value);
  }
  f.set = true;
  return true;
}

Error FlagSet::report(std::string message) {
  *out_ << message << '\n';
  usage();
  return Error(std::move(message));
}

void FlagSet::usage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  printDefaults();
}

void FlagSet::printDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // Short bool flags keep their usage on the same line, as Go does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (f.isBool && f.def == "true") line += " (default true)";
    if (!f.isBool && !f.def.empty()) line += " (default " + quote(f.def) + ")";
    *out_ << line << '\n';
  }
  out_->flush();
}

}  // namespace zonewarden::core::flags
