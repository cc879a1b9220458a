/*
 * Moves an operation's parameters between command-line words, text and a typed record. ParseCLI
 * has ParseCLIValues collect flags and positional words into a map of texts and a set of the names
 * given; Bind then creates the record, and assign checks and writes one member at a time. The set
 * is what separates a parameter given as empty from one left out, so the map and the set must be
 * filled together. ParamsToMap goes the other way, from record to named values, and RedactedParams
 * builds on it.
 */
#include "cli/params.hpp"

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "cli/flag.hpp"
#include "opreg/failure.hpp"
#include "opreg/missing.hpp"
#include "opreg/validator.hpp"
#include "sys/args.hpp"

namespace kelvra::cli {

using base::Errorf;
using base::Sprintf;

namespace {

// Each use appends; the text form is the uses joined with ",".
class RepeatedFlag : public FlagValue {
 public:
  std::string String() const override {
    std::string s;
    // "-x a -x b" gives "a,b", the same text as a single "-x a,b".
    for (size_t i = 0; i < parts_.size(); i++) s += (i ? "," : "") + parts_[i];
    return s;
  }
  base::Error Set(std::string_view t) override {
    parts_.emplace_back(t);
    return {};
  }

 private:
  std::vector<std::string> parts_;
};

std::string join(const std::vector<std::string>& v, std::string_view sep, size_t from = 0) {
  std::string s;
  for (size_t i = from; i < v.size(); i++) {
    if (i > from) s += sep;
    s += v[i];
  }
  return s;
}

base::Error invalid(const opreg::Field& f, std::string message) {
  return opreg::Fail("invalid_parameter", f.Name, std::move(message));
}

base::Result<std::vector<opreg::Field>> fieldsOf(const opreg::Op& op) { return op.Fields(); }

}  // namespace

base::Result<CLIValues> ParseCLIValues(const opreg::Op& op, const std::vector<std::string>& args) {
  auto fields = fieldsOf(op);
  if (!fields) return base::Fail(fields.error());
  auto forms = opreg::StdinForms(*fields);
  if (!forms) return base::Fail(forms.error());

  FlagSet fs(op.CLI);
  // Parse errors are only returned from here; a set with its default output would also write them,
  // with a usage, to standard error.
  fs.Silence();
  // FlagSet::Var aborts the process on a name defined twice, so the flags of these forms and the
  // flags of the fields below must all differ.
  for (const auto& form : *forms)
    if (!form.Companion) fs.Bool(form.Flag, false, "");
  for (const opreg::Field& f : *fields) {
    if (f.CLIFlag.empty()) continue;
    // Repeat is looked at before Kind, so a repeated field of any kind collects plain text.
    if (f.Repeat)
      fs.Var(std::make_unique<RepeatedFlag>(), f.CLIFlag, f.Doc);
    else if (f.Kind == base::Kind::Bool)
      fs.Bool(f.CLIFlag, false, f.Doc);
    else if (f.Kind == base::Kind::Int)
      fs.Int(f.CLIFlag, 0, f.Doc);
    else
      fs.String(f.CLIFlag, "", f.Doc);
  }

  auto positionals = sys::ParseMixed(
      [&](const std::vector<std::string>& words) -> base::Result<std::vector<std::string>> {
        if (auto err = fs.Parse(words)) return base::Fail(err);
        return fs.Args();
      },
      args);
  if (!positionals) return base::Fail(positionals.error());

  CLIValues out;
  std::map<std::string, bool> requested;
  // Visit passes only the flags that were given. The 0, false and empty defaults used above
  // therefore never count as values, and Bind can apply the field's own default.
  fs.Visit([&](const Flag& flag) {
    for (const auto& form : *forms)
      if (form.Flag == flag.Name) requested[form.Flag] = flag.Value->String() == "true";
    for (const opreg::Field& f : *fields) {
      if (f.CLIFlag != flag.Name) continue;
      // This is the value's text form, not the word as typed: an Int flag given as 0x1f is stored
      // as "31".
      out.values[f.Name] = flag.Value->String();
      out.given.insert(f.Name);
    }
  });

  const std::vector<std::string>& pos = *positionals;
  const size_t n = pos.size();
  int highest = 0, rest = 0;
  const opreg::Field* rest_field = nullptr;
  for (const opreg::Field& f : *fields) {
    // Ends up as the last position that a field claims; a field with ArgPos 0 takes no positional
    // word.
    highest = std::max(highest, f.ArgPos);
    if (f.Rest && f.ArgPos > 0) {
      rest = f.ArgPos;
      rest_field = &f;
    }
  }
  for (const opreg::Field& f : *fields) {
    if (f.ArgPos < 1 || n < static_cast<size_t>(f.ArgPos)) continue;
    // ArgPos counts from 1. This runs after the flags, so a positional word replaces a value given
    // to the same field by flag.
    out.values[f.Name] = pos[f.ArgPos - 1];
    out.given.insert(f.Name);
  }
  if (rest_field && n >= static_cast<size_t>(rest)) {
    // The loop above stored only the first of these words. With the rest field at position 2, the
    // words a b c give "b c".
    out.values[rest_field->Name] = join(pos, " ", rest - 1);
    out.given.insert(rest_field->Name);
  } else if (n > static_cast<size_t>(highest)) {
    // The surplus words are searched for a dash before the first of them is reported: with one
    // position and the words a b --x, the error names "--x" and the grouping rule, not "b".
    for (size_t i = highest; i < n; i++)
      if (pos[i].starts_with("-"))
        return base::Fail(
            Errorf("flags must be grouped either before or after all positional arguments (unexpected %q)", pos[i]));
    return base::Fail(Errorf("unexpected argument %q", pos[highest]));
  }

  // Runs last, when flags and positional words are both in the maps.
  if (auto err = resolveStdin(*forms, requested, out.values, out.given)) return base::Fail(err);
  return out;
}

namespace {

// The usage line in place of a missing positional argument's own text; the
// missing parameter stays behind it (Unwrap), for a caller that answers in
// JSON.
class UsageError : public base::ErrorValue {
 public:
  UsageError(std::string usage, base::Error missing) : usage_(std::move(usage)), missing_(std::move(missing)) {}
  std::string Message() const override { return usage_; }
  base::Error Unwrap() const override { return missing_; }

 private:
  std::string usage_;
  base::Error missing_;
};

}  // namespace

base::Result<base::Any> ParseCLI(const opreg::Op& op, const std::vector<std::string>& args) {
  auto fields = fieldsOf(op);
  if (!fields) return base::Fail(fields.error());
  auto cv = ParseCLIValues(op, args);
  if (!cv) return base::Fail(cv.error());
  auto rec = Bind(op, cv->values, cv->given);
  if (!rec) {
    // The usage line replaces the error only for a positional field without a message of its own.
    // A missing flag, or a field with RequiredMsg, keeps the error from Bind.
    if (const auto* m = base::As<opreg::MissingError>(rec.error());
        m && m->field().ArgPos >= 1 && m->field().RequiredMsg.empty())
      return base::Fail(base::MakeError<UsageError>("usage: kelvctl " + usageLine(op.CLI, *fields), rec.error()));
  }
  return rec;
}

base::Result<base::Any> Bind(const opreg::Op& op, const Values& values, const Given& given) {
  auto fields = fieldsOf(op);
  if (!fields) return base::Fail(fields.error());
  auto forms = opreg::StdinForms(*fields);
  if (!forms) return base::Fail(forms.error());
  for (const auto& form : *forms) {
    if (!form.Companion || !given.contains(form.Companion->Name)) continue;
    // A name may be in given without an entry in values; it then counts as empty text, here and in
    // the loop below.
    auto it = values.find(form.Companion->Name);
    if (auto err = refuseAPICompanion(it == values.end() ? "" : it->second, form)) return base::Fail(err);
  }

  const base::TypeDesc* type = op.Params();
  if (!type || !type->create) return base::Fail(Errorf("%s: parameters cannot be created", op.Name));
  base::Any rec = base::Any::Adopt(type->create(), type);
  for (const opreg::Field& f : *fields) {
    std::string text;
    // The first match decides: given text, then the default, then an error. A positional field
    // without a default is required even when Required is not set. Another optional field is
    // skipped and keeps what create put there.
    if (given.contains(f.Name)) {
      auto it = values.find(f.Name);
      if (it != values.end()) text = it->second;
    } else if (f.HasDefault) {
      text = f.Default;
    } else if (f.Required || f.ArgPos > 0) {
      return base::Fail(opreg::Missing(f));
    } else {
      continue;
    }
    // Index ties the operation's field to its member in the record's type description. Defaults
    // pass through assign too, so they meet the same checks as given text.
    const base::FieldDesc& fd = type->fields.at(static_cast<size_t>(f.Index));
    if (auto err = assign(fd.Get(rec.Ptr()), fd.type(), text, f)) return base::Fail(err);
  }
  return rec;
}

// Checks the allowed values, then the named validator, then converts by Kind, and writes the
// member only when all of that succeeded. The first two checks skip empty text, so a string can be
// given as empty despite them. The checks see the full text, while the messages quote the clipped
// one.
base::Error assign(void* member, const base::TypeDesc* type, std::string_view text, const opreg::Field& field) {
  // The value as the messages below quote it.
  const std::string shown = opreg::Clip(text);
  if (!field.Enum.empty() && !text.empty()) {
    bool ok = std::find(field.Enum.begin(), field.Enum.end(), text) != field.Enum.end();
    if (!ok) {
      // The message found for the list is itself a format, filled with the clipped value.
      if (const std::string* msg = opreg::EnumMessage(field.Enum)) return invalid(field, Sprintf(*msg, shown));
      return invalid(field, Sprintf("%s: %q is not one of %s", field.Name, shown, join(field.Enum, ", ")));
    }
  }
  if (!field.Validate.empty() && !text.empty()) {
    const opreg::Validator* v = opreg::LookupValidator(field.Validate);
    // An unknown validator name refuses the value rather than letting it through unchecked.
    if (!v) return invalid(field, Sprintf("%s: %q is not a valid %s", field.Name, shown, field.Validate));
    if (std::string refusal = v->Refusal(text, shown); !refusal.empty()) return invalid(field, refusal);
  }
  switch (field.Kind) {
    case base::Kind::Bool: {
      auto b = base::ParseBool(text);
      if (!b) return invalid(field, Sprintf("%s: %q is not a boolean", field.Name, shown));
      type->set_bool(member, *b);
      return {};
    }
    case base::Kind::Int: {
      auto n = base::ParseInt(text, 64);
      if (!n) return invalid(field, Sprintf("%s: %q is not a number", field.Name, shown));
      type->set_int(member, *n);
      return {};
    }
    // Any other kind is stored as text, so its member type must provide set_string.
    default:
      type->set_string(member, std::string(text));
      return {};
  }
}

std::string usageLine(std::string_view command, const std::vector<opreg::Field>& fields) {
  std::string line(command);
  int highest = 0;
  for (const opreg::Field& f : fields) highest = std::max(highest, f.ArgPos);
  // Goes by position, so the fields may be declared in any order. A default makes the word
  // optional: a field host with a default and Rest set prints as " [<host>...]".
  for (int p = 1; p <= highest; p++) {
    for (const opreg::Field& f : fields) {
      if (f.ArgPos != p) continue;
      const char* more = f.Rest ? "..." : "";
      line += f.HasDefault ? Sprintf(" [<%s>%s]", f.Name, more) : Sprintf(" <%s>%s", f.Name, more);
    }
  }
  std::vector<opreg::StdinForm> forms;
  // When the forms cannot be worked out, the line is still built, only without their switches.
  if (auto fs = opreg::StdinForms(fields)) forms = std::move(*fs);
  for (const opreg::Field& f : fields) {
    if (f.CLIFlag.empty()) continue;
    line += f.Kind == base::Kind::Bool ? Sprintf(" [--%s]", f.CLIFlag)
                                       : Sprintf(" [--%s %s]", f.CLIFlag, base::ascii::ToUpper(f.CLIFlag));
    // A form's switch follows the flag of its secret, so a secret without a flag of its own shows
    // neither.
    for (const auto& form : forms)
      if (!form.Companion && form.Secret.Name == f.Name) line += Sprintf(" [--%s]", form.Flag);
  }
  return line;
}

base::Result<std::map<std::string, base::Any>> ParamsToMap(const opreg::Op& op, const base::Any& params) {
  const base::TypeDesc* want = op.Params();
  // Types are compared by address. The members are reached below through want's field
  // descriptions, which would misread a record of another type.
  if (!params.HasValue() || params.Type() != want) {
    std::string got = params.HasValue() && params.Type() ? params.Type()->name : "<nil>";
    return base::Fail(Errorf("%s: parameters are %s, want %s", op.Name, got, want ? want->name : "<nil>"));
  }
  auto fields = fieldsOf(op);
  if (!fields) return base::Fail(fields.error());
  std::map<std::string, base::Any> out;
  for (const opreg::Field& f : *fields) {
    const base::FieldDesc& fd = want->fields.at(static_cast<size_t>(f.Index));
    const void* m = fd.Get(params.Ptr());
    const base::TypeDesc* t = fd.type();
    switch (f.Kind) {
      case base::Kind::Bool: out[f.Name] = base::Any::Of(t->get_bool(m)); break;
      case base::Kind::Int: out[f.Name] = base::Any::Of(t->get_int(m)); break;
      default: out[f.Name] = base::Any::Of(std::string(t->get_string(m))); break;
    }
  }
  return out;
}

base::Result<std::map<std::string, base::Any>> RedactedParams(const opreg::Op& op, const base::Any& params) {
  auto m = ParamsToMap(op, params);
  if (!m) return m;
  auto fields = fieldsOf(op);
  for (const opreg::Field& f : *fields) {
    if (!f.Secret) continue;
    base::Any& v = (*m)[f.Name];
    // An empty secret stays empty, so the result still shows whether one was set.
    if (const std::string* s = v.Get<std::string>(); s && !s->empty()) v = base::Any::Of(std::string("***"));
  }
  return m;
}

std::vector<std::string> PathParams(const opreg::Op& op) {
  // Compiled once, on first use. A name is made of small letters and underscores only:
  // "/nodes/{node_id}/{key}" gives node_id and key in that order, while "{id2}" is passed over.
  static const RE2 re(R"(\{([a-z_]+)\})");
  std::vector<std::string> out;
  re2::StringPiece in(op.Path);
  std::string name;
  while (RE2::FindAndConsume(&in, re, &name)) out.push_back(name);
  return out;
}

}  // namespace kelvra::cli
