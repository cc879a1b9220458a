/*
 * Keeps two process-wide tables: validators by name, and messages for sets of enum values.
 * Registration stores a pattern as text; the first match or PatternError call compiles it. A value
 * must match the pattern and then satisfy the optional check, whose reason Refusal appends to the
 * message.
 */
#include "opreg/validator.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/fmt.hpp"
#include "base/hostname.hpp"

namespace kelvra::opreg {

namespace detail {
struct LazyPattern {
  std::string name;
  std::string source;
  std::once_flag once;
  std::unique_ptr<const RE2> re;

  // call_once lets several threads ask first and still compile once. Quiet keeps RE2 from logging
  // a bad pattern; callers must look at ok() themselves.
  const RE2& Compiled() {
    std::call_once(once, [this] { re = std::make_unique<const RE2>(source, RE2::Quiet); });
    return *re;
  }
};
}  // namespace detail

namespace {

// std::less<> lets a string_view be looked up without building a std::string.
std::map<std::string, Validator, std::less<>>& validators() {
  static std::map<std::string, Validator, std::less<>> table;
  return table;
}

std::map<std::string, std::string, std::less<>>& enumMessages() {
  static std::map<std::string, std::string, std::less<>> table;
  return table;
}

// The key depends on order: {"user", "reseller", "admin"} becomes "user,reseller,admin", and the
// same values in another order find nothing.
std::string joinCommas(const std::vector<std::string>& values) {
  std::string key;
  for (size_t i = 0; i < values.size(); i++) {
    if (i) key += ',';
    key += values[i];
  }
  return key;
}

}  // namespace

bool Validator::Matches(std::string_view value, std::string* reason) const {
  if (reason) reason->clear();
  if (!pattern) return false;
  const RE2& re = pattern->Compiled();
  if (!re.ok()) {
    std::fprintf(stderr, "opreg: validator %s: bad pattern: %s\n", pattern->name.c_str(), re.error().c_str());
    std::abort();
  }
  // PartialMatch does not anchor, so a pattern meant for the whole value must carry its own ^ and
  // $.
  if (!RE2::PartialMatch(value, re)) return false;
  if (!check) return true;
  std::string why = check(value);
  if (why.empty()) return true;
  if (reason) *reason = std::move(why);
  return false;
}

// Tests value but prints shown, so the caller decides what text appears in the message. An empty
// result means the value was accepted.
std::string Validator::Refusal(std::string_view value, std::string_view shown) const {
  std::string why;
  if (Matches(value, &why)) return {};
  std::string out = base::Sprintf(message, shown);
  if (!why.empty()) out += ": " + why;
  return out;
}

std::string Validator::PatternError() const {
  if (!pattern) return "no pattern";
  const RE2& re = pattern->Compiled();
  return re.ok() ? std::string() : re.error();
}

void RegisterValidator(std::string name, std::string_view pattern, std::string message, ValueCheck check) {
  auto lazy = std::make_shared<detail::LazyPattern>();
  lazy->name = name;
  lazy->source = std::string(pattern);
  // Registering a name again replaces the entry in place. Map nodes do not move, so a pointer from
  // LookupValidator stays valid and sees the replacement.
  validators()[std::move(name)] = Validator{std::move(lazy), std::move(message), check};
}

const Validator* LookupValidator(std::string_view name) {
  auto it = validators().find(name);
  return it == validators().end() ? nullptr : &it->second;
}

void RegisterEnumMessage(const std::vector<std::string>& values, std::string message) {
  enumMessages()[joinCommas(values)] = std::move(message);
}

const std::string* EnumMessage(const std::vector<std::string>& values) {
  auto it = enumMessages().find(joinCommas(values));
  return it == enumMessages().end() ? nullptr : &it->second;
}

void registerValidators() {
  // One letter plus 2 to 15 more characters gives the 3 to 16 in the message; keep the two in
  // step.
  RegisterValidator("username", "^[a-z][a-z0-9]{2,15}$",
                    "invalid account name %q (3-16 chars, a-z0-9, must start with a letter)");
  RegisterValidator("domain", base::kDomainPattern, "invalid domain %q", base::hostnameProblem);
  RegisterValidator("dbname", "^[a-z0-9_]{1,16}$", "invalid database name %q (a-z0-9_, max 16)");
  RegisterValidator("credential", "^[a-z0-9][a-z0-9._-]{0,62}$", "invalid credential name %q (a-z0-9.-_, max 63)");
  RegisterEnumMessage({"user", "reseller", "admin"}, "invalid type %q");
}

}  // namespace kelvra::opreg
