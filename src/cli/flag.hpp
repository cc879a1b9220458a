// Command-line flags with the rules of Go's flag package.
//
// One or two leading dashes are the same; a value follows "=" or is the next
// word; a yes/no flag alone means true and takes a value only after "="
// ("-x=false"); parsing stops at the first word that is not a flag and after
// "--". Errors carry Go's texts ("flag provided but not defined: -x",
// `invalid value "x" for flag -n: parse error`, "flag needs an argument: -x").
//
// On an error the set writes the error line and then its usage to its
// output (standard error unless set), as Go's ContinueOnError sets do, and
// returns the error; `Silence` turns both off. The default usage prints
// "Usage of NAME:" and PrintDefaults in Go's layout.
//
//   cli::FlagSet fs("ca init");
//   auto* host = fs.String("host", "", "CA host `name`");
//   auto* force = fs.Bool("force", false, "overwrite");
//   if (auto err = fs.Parse(args)) return err;
//   ... fs.Args() ...
//
// A set is used by one thread; pointers returned by the definers stay valid
// for the life of the set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::cli {

// "flag: help requested": -h or -help given but not defined.
const base::Error& ErrHelp();

// A flag's value, as Go's flag.Value.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  // Go's flag package reports any failure as "parse error" or "value out of range".
  virtual base::Error Set(std::string_view text) = 0;
  // A yes/no flag needs no value word.
  virtual bool IsBoolFlag() const { return false; }
  // The value name in PrintDefaults ("string", "int", "duration"; "" for yes/no).
  virtual std::string_view TypeWord() const { return "value"; }
  // The text form of the type's zero value; PrintDefaults shows other defaults.
  virtual std::string ZeroText() const { return ""; }
  // Text defaults are shown quoted.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::unique_ptr<FlagValue> Value;
  std::string DefValue;
};

// Go's strconv.ParseInt(s, 0, 64): sign, 0x/0o/0b prefixes, leading-0 octal
// and underscores between digits.
base::Result<int64_t> ParseIntBase0(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Definers. A name defined twice is a programming error and aborts.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  base::Duration* Duration(const std::string& name, base::Duration def, const std::string& usage);
  void Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);

  // Where errors and usage go; Silence sends them nowhere and uses no usage.
  void SetOutput(std::function<void(std::string_view)> out);
  void Silence();
  // Replaces the default usage ("Usage of NAME:" and PrintDefaults).
  std::function<void()> Usage;

  base::Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The words left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }

  const Flag* Lookup(std::string_view name) const;
  // Sets a defined flag as if given on the command line.
  base::Error Set(std::string_view name, std::string_view value);
  // Flags given, and all flags, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  void PrintDefaults() const;
  const std::string& Name() const { return name_; }
  void Output(std::string_view text) const;

 private:
  base::Result<bool> parseOne();
  base::Error failf(base::Error err);
  void usage();
  void defaultUsage();

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> out_;
  bool silent_ = false;
  bool parsed_ = false;
};

// Parses `words` with the set the mixed way (sys::ParseMixed): positional
// words may come before the flags; the answer is every positional word.
base::Result<std::vector<std::string>> ParseMixed(FlagSet& fs, const std::vector<std::string>& words);

}  // namespace kelvra::cli
