/*
 * Derives the stdin forms in two passes over the field list. The first takes fields that name
 * their secret through StdinFor; the second gives each flagged secret still without a form one at
 * its flag plus "-stdin". The passes share the forms list, so a declared companion suppresses the
 * derived flag. The first bad declaration ends the work.
 */
#include "opreg/stdin_forms.hpp"

#include <algorithm>
#include <map>

#include "base/fmt.hpp"

namespace kelvra::opreg {

using base::Errorf;

base::Result<std::vector<StdinForm>> StdinForms(const std::vector<Field>& fields) {
  std::map<std::string, const Field*> by_name, by_flag;
  for (const Field& f : fields) {
    // The maps point into the caller's vector, so nothing is copied until a form is built. With a
    // repeated name or flag the last field wins.
    by_name[f.Name] = &f;
    if (!f.CLIFlag.empty()) by_flag[f.CLIFlag] = &f;
  }
  std::vector<StdinForm> forms;
  auto has_form = [&](const std::string& secret) {
    return std::any_of(forms.begin(), forms.end(), [&](const StdinForm& s) { return s.Secret.Name == secret; });
  };

  for (const Field& f : fields) {
    if (f.StdinFor.empty()) continue;
    auto it = by_name.find(f.StdinFor);
    if (it == by_name.end()) return base::Fail(Errorf("field %q: stdin:%q names no field", f.Name, f.StdinFor));
    const Field& secret = *it->second;
    if (!secret.Secret || secret.Kind != base::Kind::String)
      return base::Fail(Errorf("field %q: stdin:%q names a field that is not a secret string", f.Name, f.StdinFor));
    if (f.Kind != base::Kind::Bool || f.CLIFlag.empty())
      return base::Fail(Errorf("field %q: a stdin companion must be a bool with a cli flag", f.Name));
    // One form per secret: a second companion naming the same secret is refused here.
    if (has_form(secret.Name))
      return base::Fail(Errorf("field %q: secret %q already has a stdin form", f.Name, secret.Name));
    forms.push_back({secret, f.CLIFlag, f});
  }

  for (const Field& f : fields) {
    if (!f.Secret || f.CLIFlag.empty() || has_form(f.Name)) continue;
    if (f.Kind != base::Kind::String)
      return base::Fail(Errorf("field %q: a secret with a cli flag must be a string", f.Name));
    StdinForm form{f, f.CLIFlag + "-stdin", std::nullopt};
    // A field owning the derived flag becomes the companion even without a StdinFor tag: secret
    // flag "key" gives "key-stdin", and a bool field with that flag is attached.
    if (auto it = by_flag.find(form.Flag); it != by_flag.end()) {
      const Field& c = *it->second;
      if (c.Kind != base::Kind::Bool)
        return base::Fail(Errorf("field %q: flag --%s is the stdin form of %q and must be a bool", c.Name, form.Flag,
                                 f.Name));
      if (!c.StdinFor.empty() && c.StdinFor != f.Name)
        return base::Fail(Errorf("field %q: flag --%s reads like the stdin form of %q but declares stdin:%q", c.Name,
                                 form.Flag, f.Name, c.StdinFor));
      form.Companion = c;
    }
    forms.push_back(std::move(form));
  }

  std::sort(forms.begin(), forms.end(), [](const StdinForm& a, const StdinForm& b) { return a.Flag < b.Flag; });
  return forms;
}

}  // namespace kelvra::opreg
