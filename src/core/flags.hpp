// Command-line flag sets with the semantics of Go's flag package (in its
// ContinueOnError mode): errors come back to the caller, and the set writes
// its own diagnostic and a usage summary to its output.
//
//   -flag value   -flag=value   --flag value   --flag=value
//   -bool         -bool=false   (a bool flag never takes the next argument)
//
// Parsing stops at the first argument that is not a flag ("-" alone counts
// as a non-flag) or after "--", which is consumed. "-h" and "-help", unless
// defined, ask for help: usage is written and an error of kind kHelpRequested
// is returned.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zonewarden::core::flags {

// Kind of the error Parse returns for -h / -help.
extern const ErrorKind kHelpRequested;

class FlagSet {
 public:
  // Diagnostics and usage go to std::cerr unless setOutput says otherwise.
  explicit FlagSet(std::string name);

  // Defines a flag bound to target, which must outlive the set; target is
  // set to the default at once. Names are given without dashes. Defining a
  // name twice replaces the earlier flag.
  void stringVar(std::string& target, std::string name, std::string def, std::string usage);
  void boolVar(bool& target, std::string name, bool def, std::string usage);

  // Parses args (the program name already removed). On error the message
  // and the usage summary have been written to the output.
  Status parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& args() const noexcept { return rest_; }
  // Whether the flag was given on the command line (not just defaulted).
  bool isSet(std::string_view name) const;

  const std::string& name() const noexcept { return name_; }
  void setOutput(std::ostream& out) noexcept { out_ = &out; }
  std::ostream& output() const noexcept { return *out_; }

  // "Usage of NAME:" followed by printDefaults.
  void usage() const;
  // One entry per flag in name order, Go style:
  //   "  -config string\n    \toperator config.json\n"
  void printDefaults() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;  // textual default, as shown in usage
    std::string usage;
    bool set = false;
  };

  // Consumes one flag from args starting at i; returns false at the end of
  // the flags.
  Result<bool> parseOne(const std::vector<std::string>& args, std::size_t& i);
  Result<bool> apply(std::string_view name, Flag& f, bool hasValue, std::string_view value,
                     const std::vector<std::string>& args, std::size_t& i);
  // Writes the message and the usage summary; returns the error to pass on.
  Error report(std::string message);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::ostream* out_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> parseBool(std::string_view s);

}  // namespace zonewarden::core::flags
