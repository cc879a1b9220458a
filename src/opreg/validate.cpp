// The registry's consistency rules, checked once at start-up.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "opreg/registry.hpp"
#include "opreg/stdin_forms.hpp"
#include "opreg/validator.hpp"

namespace kelvra::opreg {

using base::Errorf;

namespace {

// Needs at least one dot, and allows hyphens only after the first one: "account.add" passes,
// "account" does not. The static compiles the expression once, on first use.
const RE2& namePattern() {
  static const RE2 re(R"(^[a-z][a-z0-9]*(\.[a-z][a-z0-9-]*)+$)");
  return re;
}
// At least one segment must follow /v1, and a segment is either plain text or one whole
// placeholder, never a mix: "/v1/accounts/{name}" passes, "/v1/x{name}" does not.
const RE2& pathPattern() {
  static const RE2 re(R"(^/v1(/([a-z0-9-]+|\{[a-z_]+\}))+$)");
  return re;
}
// The group captures the name without its braces, ready to compare with a field name.
const RE2& placeholderPattern() {
  static const RE2 re(R"(\{([a-z_]+)\})");
  return re;
}

bool isVerb(std::string_view m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

// Runs last in checkOp, so the path is already known to be well formed. Returns the first problem
// found, or an empty error when the fields are consistent.
base::Error checkFields(const Op& op) {
  auto derived = op.Fields();
  if (!derived) return Errorf("%s: %w", op.Name, derived.error());
  const std::vector<Field>& fields = *derived;

  // ArgPos 0 means not positional, so last stays 0 when no field is an argument.
  int last = 0;
  for (const Field& f : fields) last = std::max(last, f.ArgPos);
  for (const Field& f : fields) {
    if (!f.Rest) continue;
    if (f.ArgPos == 0) return Errorf("%s: field %q is rest but not positional; give it an arg tag", op.Name, f.Name);
    if (f.ArgPos != last)
      return Errorf("%s: field %q is rest but not the last positional (arg %d of %d)", op.Name, f.Name, f.ArgPos, last);
  }

  std::vector<int> positions;
  for (const Field& f : fields) {
    if (f.ArgPos > 0 && !f.CLIFlag.empty())
      return Errorf("%s: field %q has both arg and cli tags; a parameter cannot be both positional and a flag", op.Name,
                    f.Name);
    if (f.NoCLI && f.ArgPos > 0)
      return Errorf(
          "%s: field %q is cli:\"-\" but positional; a parameter kept off the command line cannot be an argument",
          op.Name, f.Name);
    if (f.Required && f.HasDefault)
      return Errorf("%s: field %q is both required and defaulted; a default makes it optional by definition", op.Name,
                    f.Name);
    if (f.Secret && f.ArgPos > 0)
      return Errorf("%s: field %q is secret but positional; a secret must not appear in argv", op.Name, f.Name);
    if (f.ArgPos > 0) positions.push_back(f.ArgPos);
  }
  // Once sorted, index i must hold i + 1, which catches gaps and duplicates alike: {1, 3} fails at
  // index 1 because 3 is not 2, and {1, 1} fails there because 1 is not 2.
  std::sort(positions.begin(), positions.end());
  for (size_t i = 0; i < positions.size(); i++) {
    if (positions[i] != static_cast<int>(i) + 1)
      return Errorf("%s: positional arguments must be numbered 1..%d contiguously with no gaps or duplicates; got %v",
                    op.Name, static_cast<int>(positions.size()), positions);
  }

  // The field-level refusals come from StdinForms; only the operation's name is put in front. The
  // forms are used again below, against the complete flag map.
  auto forms = StdinForms(fields);
  if (!forms) return Errorf("%s: %w", op.Name, forms.error());

  std::map<std::string, std::string> flags;  // flag -> JSON name of its field
  for (const Field& f : fields) {
    if (f.CLIFlag.empty()) continue;
    // emplace leaves an existing entry alone, so on a clash it->second still names the earlier
    // field.
    auto [it, fresh] = flags.emplace(f.CLIFlag, f.Name);
    if (!fresh) return Errorf("%s: fields %q and %q share the flag --%s", op.Name, it->second, f.Name, f.CLIFlag);
  }

  // An implicit form declares a flag of its own, which no field may own.
  for (const StdinForm& form : *forms) {
    // A companion's flag is already in the map under the companion's own name, so without this
    // skip it would be reported as clashing with itself.
    if (form.Companion) continue;
    if (auto it = flags.find(form.Flag); it != flags.end())
      return Errorf("%s: --%s is the stdin form of %q but field %q already uses that flag", op.Name, form.Flag,
                    form.Secret.Name, it->second);
  }

  // A view over op.Path that each match moves forward, which is what ends the loop; the path
  // itself is unchanged.
  re2::StringPiece rest(op.Path);
  std::string placeholder;
  while (RE2::FindAndConsume(&rest, placeholderPattern(), &placeholder)) {
    bool found = std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.Name == placeholder; });
    if (!found)
      return Errorf("%s: path placeholder {%s} has no parameter field with that json name", op.Name, placeholder);
  }

  for (const Field& f : fields) {
    if (f.Validate.empty()) continue;
    const Validator* v = LookupValidator(f.Validate);
    if (!v)
      return Errorf(
          "%s: field %q declares validate:%q but no validator is registered under that name (call RegisterValidator "
          "at startup)",
          op.Name, f.Name, f.Validate);
    // Asking for the error compiles the pattern now, so a bad one is reported at start-up instead
    // of aborting the process in Validator::Matches on the first value.
    if (std::string bad = v->PatternError(); !bad.empty())
      return Errorf("%s: field %q declares validate:%q whose pattern does not compile: %s", op.Name, f.Name,
                    f.Validate, bad);
  }

  // An operation without a command has no argv to reach, so its fields need no cli or arg tag.
  if (!op.CLI.empty()) {
    for (const Field& f : fields) {
      if (f.CLIFlag.empty() && f.ArgPos == 0 && !f.NoCLI)
        return Errorf(
            "%s: field %q is reachable over HTTP but not from the CLI; give it a cli or arg tag, or cli:\"-\" if it "
            "must never appear in argv",
            op.Name, f.Name);
    }
  }
  return {};
}

// The two sets are shared by all operations in one Validate run, so a clash is reported against
// the later operation. Here forms holds command lines and aliases, not stdin forms.
base::Error checkOp(const Op& op, std::set<std::string>& routes, std::set<std::string>& forms) {
  // Checked first because the later messages use the name to say which operation is at fault.
  if (!RE2::FullMatch(op.Name, namePattern()))
    return Errorf("operation %q: name must be lowercase dotted, e.g. account.add", op.Name);
  if (op.Summary.empty()) return Errorf("%s: summary must not be empty", op.Name);
  if (!isVerb(op.Method)) return Errorf("%s: method %q is not a supported verb", op.Name, op.Method);
  if (!RE2::FullMatch(op.Path, pathPattern())) return Errorf("%s: path %q is not a valid /v1 path", op.Name, op.Path);
  // The key includes the method, so GET and POST may share a path.
  std::string route = op.Method + " " + op.Path;
  if (!routes.insert(route).second) return Errorf("%s: route %q is already taken", op.Name, route);
  if (!op.CLI.empty()) {
    // Commands and aliases go into one set, so an alias may repeat neither another operation's
    // command nor its own.
    if (!forms.insert(op.CLI).second) return Errorf("duplicate CLI command %q", op.CLI);
    for (const auto& alias : op.Aliases)
      if (!forms.insert(alias).second) return Errorf("duplicate CLI command %q", alias);
  } else if (!op.Aliases.empty()) {
    return Errorf("%s: has aliases but no CLI command for them to alias", op.Name);
  }
  // Together these two lines make Mutates true exactly when the method is not GET, so the later
  // checks on Mutates also bar Batch, Unlocked and a positive MaxRuntime from GET operations.
  if (op.Method == "GET" && op.Mutates) return Errorf("%s: GET must not mutate", op.Name);
  if (op.Method != "GET" && !op.Mutates) return Errorf("%s: %s must set Mutates", op.Name, op.Method);
  if (op.Batch && !op.Mutates) return Errorf("%s: Batch is only meaningful on a mutation", op.Name);
  if (op.Batch && op.Unlocked) return Errorf("%s: Batch and Unlocked contradict each other", op.Name);
  if (op.MaxRuntime.ns < 0) return Errorf("%s: MaxRuntime must not be negative", op.Name);
  if (op.MaxRuntime.ns > 0 && !op.Mutates) return Errorf("%s: MaxRuntime is only meaningful on a mutation", op.Name);
  if (op.Unlocked && !op.Mutates) return Errorf("%s: Unlocked is only meaningful on a mutation", op.Name);
  if (!op.Params() || !op.Params()->IsRecord())
    return Errorf("%s: parameters must be a struct, got %s", op.Name, op.Params() ? KindName(op.Params()) : "invalid");
  return checkFields(op);
}

}  // namespace

// Stops at the first faulty operation, and an empty error means all passed. Validators must be
// registered before this runs, or fields that name them are refused.
base::Error Validate() {
  std::set<std::string> routes, forms;
  for (const Op* op : Registered())
    if (auto err = checkOp(*op, routes, forms)) return err;
  return {};
}

}  // namespace kelvra::opreg
