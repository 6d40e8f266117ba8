// Command-line options with the conventions of every subcommand:
//   "-name" and "--name" are one option; a value is given as "--n=v" or as
//   the next word (also when it starts with "-"); a switch (bool) takes a
//   value only after "="; parsing stops at the first non-option word, at "-"
//   and after "--"; "-h"/"-help"/"--help" ask for help unless defined; the
//   last occurrence wins. Integers accept Go's forms (0x1F, 0o17, 0b101, _),
//   floats Go's ParseFloat forms (1e3, inf, nan, 0x1p-2).
// On failure the parser writes its complaint and the option list ("Usage of
// NAME:" and one entry per option, sorted) to its output (standard error by
// default) and Parse returns the error; help returns ErrHelp.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace cw {

const Error& ErrHelp();  // "flag: help requested"

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions return a pointer owned by the set (valid while it lives).
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int* Int(const std::string& name, int def, std::string usage);
  int64_t* Int64(const std::string& name, int64_t def, std::string usage);
  double* Float64(const std::string& name, double def, std::string usage);
  Duration* DurationFlag(const std::string& name, Duration def, std::string usage);

  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  size_t NArg() const { return rest_.size(); }
  std::string Arg(size_t i) const { return i < rest_.size() ? rest_[i] : std::string(); }
  bool Parsed() const { return parsed_; }
  // True when the option was given on the command line.
  bool IsSet(const std::string& name) const;
  // Names given on the command line, sorted.
  std::vector<std::string> Visited() const;

  // Where complaints and usage go (default: standard error).
  void SetOutput(std::ostream* out);
  std::ostream& Output() const;
  // Replaces the "Usage of NAME:" + option list printer.
  void SetUsage(std::function<void()> usage);
  void PrintDefaults() const;
  // Text of PrintDefaults.
  std::string Defaults() const;
  const std::string& Name() const { return name_; }

 private:
  struct Flag;
  Flag& Define(const std::string& name, std::string usage, int kind);
  Status Fail(Error e);
  Result<bool> ParseOne(size_t& i, const std::vector<std::string>& args);
  Status SetValue(Flag& f, const std::string& value, bool viaEquals);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::map<std::string, bool> actual_;
  std::vector<std::string> rest_;
  std::ostream* out_ = nullptr;
  std::function<void()> usage_;
  bool parsed_ = false;
};

// Go strconv forms, also used by commands that parse numbers themselves.
// Errors: "strconv.ParseInt: parsing \"x\": invalid syntax" and
// "... value out of range".
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bitSize = 64);
Result<double> ParseFloat(std::string_view s);
Result<bool> ParseBool(std::string_view s);
// Go time.ParseDuration: "300ms", "1.5h", "2m3s", "-1s"; units ns us µs ms s
// m h; errors like "time: invalid duration \"x\"".
Result<Duration> ParseDuration(std::string_view s);

}  // namespace cw
