/*
 * Turns command-line words into typed values by the rules of Go's flag package. A definer stores a
 * value object in formal_ and returns a pointer to its content; Parse then takes words off the
 * front of args_ through parseOne until a plain word, "--" or an error ends the flags. Each
 * successful assignment is noted in actual_, which is how Visit tells given flags from defaulted
 * ones. Parse errors other than a help request go through failf, which writes the error and the
 * usage before returning it. Flags must be defined before Parse runs.
 */
#include "cli/flag.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "opreg/ctx.hpp"
#include "sys/args.hpp"
#include "base/numsyntax.hpp"

namespace kelvra::cli {

using base::Errorf;

const base::Error& ErrHelp() {
  static const base::Error e = base::New("flag: help requested");
  return e;
}

namespace {

const base::Error& errParse() {
  static const base::Error e = base::New("parse error");
  return e;
}
const base::Error& errRange() {
  static const base::Error e = base::New("value out of range");
  return e;
}

// Sets bit 0x20, which makes an ASCII capital small. Other characters may change too, but none of
// them lands in a-z, so the range test in parseUint0 holds.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// strconv.ParseUint(s, 0, 64); the error is errParse or errRange.
base::Result<uint64_t> parseUint0(std::string_view s) {
  if (s.empty()) return base::Fail(errParse());
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only when something follows it. "0x" alone falls to the octal branch, where
    // x is no digit, and fails as a parse error; a plain "0" leaves no digits and gives 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits: 2^60 for base 16, since 2^60 * 16
  // is 2^64. It must be tested before the multiplication, which would wrap silently.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return base::Fail(errParse());
    }
    if (d >= base) return base::Fail(errParse());
    if (n >= cutoff) return base::Fail(errRange());
    n *= base;
    // The product fits, but adding the digit may still wrap; a sum smaller than n shows that it
    // did.
    uint64_t n1 = n + d;
    if (n1 < n) return base::Fail(errRange());
    n = n1;
  }
  // The loop skips underscores wherever they stand. Their placement is judged on s0, because the
  // one in "0x_1F" is valid only next to the prefix that s has already lost.
  if (underscores && !base::UnderscoreOK(s0)) return base::Fail(errParse());
  return n;
}

// The value classes keep v_ public because the definers hand out its address; a successful Set is
// seen at once through that pointer.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  std::string String() const override { return v_; }
  base::Error Set(std::string_view t) override {
    v_ = std::string(t);
    return {};
  }
  std::string_view TypeWord() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
  std::string v_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  std::string String() const override { return v_ ? "true" : "false"; }
  base::Error Set(std::string_view t) override {
    auto b = base::ParseBool(t);
    if (!b) return errParse();
    v_ = *b;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeWord() const override { return ""; }
  std::string ZeroText() const override { return "false"; }
  bool v_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  std::string String() const override { return std::to_string(v_); }
  base::Error Set(std::string_view t) override {
    auto n = ParseIntBase0(t);
    // Passed on unchanged, so that a number too large is reported as out of range and not as a
    // parse error.
    if (!n) return n.error();
    v_ = *n;
    return {};
  }
  std::string_view TypeWord() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }
  int64_t v_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(base::Duration v) : v_(v) {}
  std::string String() const override { return v_.String(); }
  base::Error Set(std::string_view t) override {
    auto d = base::ParseDuration(t);
    if (!d) return errParse();
    v_ = *d;
    return {};
  }
  std::string_view TypeWord() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }
  base::Duration v_;
};

// Go's flag.UnquoteUsage: a `quoted` word in the usage names the value.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& u = f.Usage;
  // For "join `token`" the result is the name "token" and the text "join token". Without a closing
  // quote the text is left alone and the type word serves as the name.
  size_t a = u.find('`');
  if (a != std::string::npos) {
    size_t b = u.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = u.substr(a + 1, b - a - 1);
      return {name, u.substr(0, a) + name + u.substr(b + 1)};
    }
  }
  return {std::string(f.Value->TypeWord()), u};
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. PrintDefaults replaces a newline with text that
  // itself holds one, so searching from the same spot would never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

base::Result<int64_t> ParseIntBase0(std::string_view s) {
  if (s.empty()) return base::Fail(errParse());
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = parseUint0(s);
  if (!un) return base::Fail(un.error());
  // 2^63 is out of range when positive but is the magnitude of INT64_MIN. Negating while unsigned
  // avoids signed overflow: 0 - 2^63 wraps to 2^63, which the cast turns into INT64_MIN.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return base::Fail(errRange());
  if (neg && *un > cutoff) return base::Fail(errRange());
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(opreg::FdWriter(2)) {}

void FlagSet::Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage) {
  if (formal_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  Flag f{name, usage, std::move(value), ""};
  // Taken once at definition, so PrintDefaults shows the default even after parsing has changed
  // the value.
  f.DefValue = f.Value->String();
  formal_.emplace(name, std::move(f));
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  auto v = std::make_unique<StringValue>(def);
  // Moving the unique_ptr into the map leaves the object where it is, so this pointer stays good;
  // the other definers rely on the same.
  std::string* p = &v->v_;
  Var(std::move(v), name, usage);
  return p;
}
bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto v = std::make_unique<BoolValue>(def);
  bool* p = &v->v_;
  Var(std::move(v), name, usage);
  return p;
}
int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  auto v = std::make_unique<IntValue>(def);
  int64_t* p = &v->v_;
  Var(std::move(v), name, usage);
  return p;
}
base::Duration* FlagSet::Duration(const std::string& name, base::Duration def, const std::string& usage) {
  auto v = std::make_unique<DurationValue>(def);
  base::Duration* p = &v->v_;
  Var(std::move(v), name, usage);
  return p;
}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) {
  out_ = std::move(out);
  silent_ = false;
}

void FlagSet::Silence() {
  out_ = nullptr;
  silent_ = true;
  // An empty function rather than none: with Usage unset, usage() would still build the default
  // text only to drop it.
  Usage = [] {};
}

void FlagSet::Output(std::string_view text) const {
  if (out_) out_(text);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

base::Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%s", name);
  if (auto err = it->second.Value->Set(value)) return err;
  // Noted only after the value accepted the text. The pointer into formal_ lasts because map nodes
  // do not move.
  actual_[it->first] = &it->second;
  return {};
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : actual_) fn(*f);
}
void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

void FlagSet::PrintDefaults() const {
  VisitAll([this](const Flag& f) {
    std::string b = "  -" + f.Name;
    auto [name, usage] = unquoteUsage(f);
    if (!name.empty()) b += " " + name;
    // Four characters is "  -v", a one-letter flag without a value name, whose usage follows on
    // the same line.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    b += replaceAll(usage, "\n", "\n    \t");
    // Compared as text, so an Int with default 0 or a String with an empty one prints no default,
    // while a Bool with default true does.
    if (f.DefValue != f.Value->ZeroText()) {
      if (f.Value->QuoteDefault())
        b += base::Sprintf(" (default %q)", f.DefValue);
      else
        b += base::Sprintf(" (default %v)", f.DefValue);
    }
    Output(b + "\n");
  });
}

void FlagSet::defaultUsage() {
  if (name_.empty())
    Output("Usage:\n");
  else
    Output(base::Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

void FlagSet::usage() {
  if (Usage)
    Usage();
  else
    defaultUsage();
}

base::Error FlagSet::failf(base::Error err) {
  Output(err.Message() + "\n");
  usage();
  return err;
}

base::Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, because the erase calls below change what args_[0] refers to.
  const std::string s = args_[0];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses words such as "---x" and "-=x". The word has not been taken off yet, so it is still
  // first in args_ after this error.
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(failf(Errorf("bad flag syntax: %s", s)));

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=", so the value may contain more of them. "-host=" gives an empty value,
  // which still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the name is not defined, so a set may define its own -h. Help prints the
    // usage without an error line, hence no failf.
    if (name == "help" || name == "h") {
      usage();
      return base::Fail(ErrHelp());
    }
    return base::Fail(failf(Errorf("flag provided but not defined: -%s", name)));
  }
  Flag& flag = it->second;
  if (flag.Value->IsBoolFlag()) {
    // In "-force no" the flag becomes true and "no" stays behind as the first positional word.
    if (has_value) {
      if (auto err = flag.Value->Set(value))
        return base::Fail(failf(Errorf("invalid boolean value %q for -%s: %v", value, name, err)));
    } else if (auto err = flag.Value->Set("true")) {
      return base::Fail(failf(Errorf("invalid boolean flag %s: %v", name, err)));
    }
  } else {
    // The next word is taken whatever it looks like, so "-n -5" gives -5 and even "--" would be
    // used as the value.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_[0];
      args_.erase(args_.begin());
    }
    if (!has_value) return base::Fail(failf(Errorf("flag needs an argument: -%s", name)));
    if (auto err = flag.Value->Set(value))
      return base::Fail(failf(Errorf("invalid value %q for flag -%s: %v", value, name, err)));
  }
  actual_[it->first] = &flag;
  return true;
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  // args_ starts afresh on each call while actual_ is not cleared, so flags from several Parse
  // calls on one set add up.
  args_ = args;
  for (;;) {
    auto seen = parseOne();
    if (!seen) return seen.error();
    if (!*seen) return {};
  }
}

base::Result<std::vector<std::string>> ParseMixed(FlagSet& fs, const std::vector<std::string>& words) {
  return sys::ParseMixed(
      [&](const std::vector<std::string>& w) -> base::Result<std::vector<std::string>> {
        if (auto e = fs.Parse(w)) return base::Fail(e);
        return fs.Args();
      },
      words);
}

}  // namespace kelvra::cli
