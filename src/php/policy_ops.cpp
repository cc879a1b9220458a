/*
 * Shows and changes the node's PHP policy, whose shared state is the policy file. A change
 * requires root, trims its input, loads the policy, edits the loaded copy and hands it to
 * saveAndShow, which stores it, reconciles the node and builds the view. Refused input and changes
 * that would alter nothing return before saveAndShow, so they neither rewrite the file nor
 * reconcile. The handlers keep no policy in memory between calls: each one loads the file again.
 * registerPHPOverrides binds the handlers to their HTTP routes and command-line names.
 */
#include "php/policy_ops.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "php/overrides.hpp"
#include "php/register.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::php {

namespace {

// Goes into the view and the log line as the plain path, not resolved through a root prefix.
const std::string kFile(state::kPHPPolicyFile);

// The separator is added only once there is text before it, so {"128M", "256M"} with " | " gives
// "128M | 256M" and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Folds ASCII letters only, which is enough for directive and module names.
bool equalFold(std::string_view a, std::string_view b) { return base::ascii::ToLower(a) == base::ascii::ToLower(b); }

// One failure code covers all malformed input; the field tells the caller which parameter to
// correct.
base::Error invalid(const char* field, std::string message) {
  return opreg::Fail("php_policy_invalid", field, std::move(message));
}

// Writes the policy and converges; then the view.
base::Result<PHPPolicyView> saveAndShow(opreg::Ctx& ctx, const state::PHPPolicy& policy) {
  // The save comes first because the reconcile is given only the node record, not the policy. If
  // the save fails, nothing has been converged.
  if (auto saved = policy.Save(); !saved) return base::Fail(saved.error());
  // A failed reconcile is returned as the error, but the file already holds the new policy.
  if (base::Error err = reconcilePHPPolicy(ctx)) return base::Fail(err);
  // Loads the file again, so the caller sees what was stored rather than the copy in memory.
  return phpPolicyShow(ctx, {});
}

}  // namespace

// Built once on the first call and returned by reference. The order is visible: it is copied into
// the view's Forbidden list.
const std::vector<std::string>& forbiddenPHPDirectives() {
  static const std::vector<std::string> names = {"open_basedir",   "disable_functions", "disable_classes",
                                                 "sys_temp_dir",   "upload_tmp_dir",    "error_log",
                                                 "extension_dir",  "include_path",      "auto_prepend_file",
                                                 "auto_append_file", "sendmail_path"};
  return names;
}

// Ignoring case matters because the policy map does not: without it "OPEN_BASEDIR" would get past
// the list as a different key.
bool forbiddenPHPDirective(std::string_view name) {
  name = base::ascii::TrimSpace(name);
  for (const std::string& f : forbiddenPHPDirectives())
    if (equalFold(f, name)) return true;
  return false;
}

// Without a readable node record nothing is converged, and the load error goes back to the caller.
base::Error reconcilePHPPolicy(opreg::Ctx& ctx) {
  auto node = state::LoadNode();
  if (!node) return node.error();
  return lifecycle::reconcile(ctx, *node);
}

std::string PHPPolicyView::Text() const {
  std::string out = base::Sprintf("PHP POLICY (%s)\n", File);
  out += "\nDIRECTIVE                        SCOPE    BOUND\n";
  for (const auto& [name, d] : Directives) {
    // Only one bound is printed, with Values before Prefixes before Max. A directive with Max "1G"
    // and Values 128M and 256M shows "128M | 256M", and its Max stays out of the table.
    std::string bound = !d.Values.empty()     ? join(d.Values, " | ")
                        : !d.Prefixes.empty() ? "starts with " + join(d.Prefixes, " or ")
                        : !d.Max.empty()      ? "max " + d.Max
                                              : "any value";
    out += base::Sprintf("%-32s %-8s %s\n", name, d.Scope, bound);
    // The ten spaces stand for the gap, the eight-wide scope column and the next gap, so the note
    // starts under BOUND at column 42.
    if (!d.Note.empty()) out += base::Sprintf("%-32s          %s\n", "", d.Note);
  }
  out += base::Sprintf("\nextensions: %s\n", join(Extensions, ", "));
  out += "\nA site that overrides nothing shares its account's interpreter. The first\n"
         "override or extension gives it one of its own, because pool-scope settings\n"
         "are read when an interpreter starts and cannot differ inside one.\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The text ends without a newline.
  return out;
}

// Needs no root check and writes nothing, so the changing operations also use it to answer when
// there is nothing to change.
base::Result<PHPPolicyView> phpPolicyShow(opreg::Ctx&, const PHPPolicyShowParams&) {
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  PHPPolicyView v;
  v.File = kFile;
  v.Directives = policy->Directives;
  v.Extensions = policy->Extensions;
  v.Forbidden = forbiddenPHPDirectives();
  v.Available = state::PHPBuildExtensionsAll();
  auto catalogue = state::PHPExtensionCatalogue();
  v.Catalogue.assign(catalogue.begin(), catalogue.end());
  return v;
}

// The whole entry is replaced, not merged: setting a directive again with only a note drops its
// earlier Max, Values and Prefixes. The input checks come before the policy is loaded, so bad
// input gets its own error even when the file cannot be read.
base::Result<PHPPolicyView> phpPolicySet(opreg::Ctx& ctx, const PHPPolicySetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  const std::string name(base::ascii::TrimSpace(p.Directive));
  if (name.empty()) return base::Fail(invalid("directive", "name the directive"));
  // The message lists the default policy's names rather than the stored ones, so this refusal does
  // not depend on the policy file either.
  if (forbiddenPHPDirective(name))
    return base::Fail(opreg::Fail(
        "php_policy_forbidden", "directive",
        base::Sprintf("%s is never a customer setting on a shared node: it is the isolation of an account, rendered "
                      "from the account's own home, and PHP only lets it be tightened. Change what a site may do "
                      "with %s",
                      name, join(state::DefaultPHPPolicy().DirectiveNames(), ", "))));
  // The name is written into every dedicated pool as php_value[<name>]:
  // nothing but a directive's own characters may reach that file.
  static const RE2 directiveName("[A-Za-z0-9_.]+");
  // FullMatch has to cover the whole name, so a bracket, space, "=" or line break anywhere in it
  // is refused.
  if (!RE2::FullMatch(name, directiveName))
    return base::Fail(invalid("directive", base::Sprintf("%q is not a php.ini directive name", p.Directive)));
  std::string scope(base::ascii::TrimSpace(p.Scope));
  // A blank scope also ends up here, since it was trimmed first. The comparison below is exact, so
  // "Pool" is refused.
  if (scope.empty()) scope = "request";
  if (scope != "request" && scope != "pool")
    return base::Fail(invalid("scope", base::Sprintf("scope is %s or %s, not %q", "request", "pool", scope)));
  state::PHPDirective d;
  d.Scope = scope;
  d.Max = std::string(base::ascii::TrimSpace(p.Max));
  d.Values = textfmt::splitList(p.Values);
  d.Prefixes = textfmt::splitList(p.Prefixes);
  d.Note = std::string(base::ascii::TrimSpace(p.Note));
  // An empty Max means no ceiling and skips the check. The message quotes the value as it was
  // given, before trimming.
  if (!d.Max.empty() && !state::ParsePHPSize(d.Max))
    return base::Fail(invalid("max", base::Sprintf("max takes a number or a size like 512M, not %q", p.Max)));
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  // Keys are case-sensitive, so "Memory_Limit" and "memory_limit" are two separate entries.
  policy->Directives[name] = d;
  auto view = saveAndShow(ctx, *policy);
  if (view) ctx.Logf("%s: %s (%s scope)", kFile, name, scope);
  return view;
}

base::Result<PHPPolicyView> phpPolicyUnset(opreg::Ctx& ctx, const PHPPolicyUnsetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  const std::string name(base::ascii::TrimSpace(p.Directive));
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  // The erase needs the exact spelling, apart from surrounding blanks. When no entry matches, the
  // file is left alone and the call still succeeds.
  if (!policy->Directives.erase(name)) {
    ctx.Logf("%s is not in the customer set", name);
    return phpPolicyShow(ctx, {});
  }
  auto view = saveAndShow(ctx, *policy);
  if (view)
    ctx.Logf("%s is no longer a setting an account may change; every site that set it has stopped applying it", name);
  return view;
}

base::Result<PHPPolicyView> phpPolicyExtAllow(opreg::Ctx& ctx, const PHPPolicyExtParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // Lowercased before the pattern check, so " Swoole " is accepted and stored as "swoole".
  const std::string name = base::ascii::ToLower(base::ascii::TrimSpace(p.Ext));
  if (name.empty()) return base::Fail(invalid("ext", "name the extension"));
  // One letter and up to 31 more characters allow 32 in all. Dots and slashes are excluded.
  static const RE2 moduleName("[a-z][a-z0-9_]{0,31}");
  if (!RE2::FullMatch(name, moduleName))
    return base::Fail(invalid(
        "ext", base::Sprintf("%q is not a module name: letters, digits and underscores, starting with a letter", p.Ext)));
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  // Comes before the check of the builds, so repeating an allowed name succeeds even if no build
  // ships it.
  if (policy->AllowsExtension(name)) {
    ctx.Logf("accounts may already enable %s", name);
    return phpPolicyShow(ctx, {});
  }
  const std::vector<std::string> shipped = state::PHPBuildExtensionsAll();
  // An empty list skips this check, so on a node where no build reports extensions, well-formed
  // names are accepted.
  if (!shipped.empty() &&
      std::none_of(shipped.begin(), shipped.end(), [&](const std::string& e) { return equalFold(e, name); }))
    return base::Fail(opreg::Fail(
        "php_extension_missing", "ext",
        base::Sprintf("no PHP build on this node ships %s.so, so allowing it would offer a switch that cannot work. "
                      "The builds here have: %s. Extensions come from the build — see docs/build-infra.md",
                      name, join(shipped, ", "))));
  policy->Extensions.push_back(name);
  // The new name is appended, so the list is sorted again before it is saved.
  std::sort(policy->Extensions.begin(), policy->Extensions.end());
  auto view = saveAndShow(ctx, *policy);
  if (view) ctx.Logf("accounts may now enable %s where the build ships it", name);
  return view;
}

base::Result<PHPPolicyView> phpPolicyExtDeny(opreg::Ctx& ctx, const PHPPolicyExtParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  const std::string name = base::ascii::ToLower(base::ascii::TrimSpace(p.Ext));
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  std::vector<std::string> kept;
  // Drops every spelling of the name: denying "REDIS" with "Redis" and "redis" listed keeps
  // neither.
  for (const std::string& e : policy->Extensions)
    if (!equalFold(e, name)) kept.push_back(e);
  // Equal sizes mean nothing matched, so the save and reconcile are skipped.
  if (kept.size() == policy->Extensions.size()) {
    ctx.Logf("%s was not one accounts could enable", name);
    return phpPolicyShow(ctx, {});
  }
  policy->Extensions = std::move(kept);
  auto view = saveAndShow(ctx, *policy);
  if (view) ctx.Logf("%s is no longer loadable by an account; every pool that had it has restarted without it", name);
  return view;
}

// Set and unset share one path, as do allow and deny, and are told apart by the HTTP method. The
// four operations that write carry Mutates; show does not.
void registerPHPOverrides() {
  // The site operations first: the overrides, then (as they land) php.ext.*.
  registerPHPOverrideOps();
  opreg::Register<PHPPolicyShowParams, PHPPolicyView>(
      {.Name = "php.policy.show", .Summary = "Show the administrator bounds on per-site PHP settings",
       .Method = "GET", .Path = "/v1/php/policy", .CLI = "php policy show"},
      phpPolicyShow);
  opreg::Register<PHPPolicySetParams, PHPPolicyView>(
      {.Name = "php.policy.set", .Summary = "Add a directive to the customer set, or change its bound",
       .Method = "PUT", .Path = "/v1/php/policy/directives", .CLI = "php policy set", .Mutates = true},
      phpPolicySet);
  opreg::Register<PHPPolicyUnsetParams, PHPPolicyView>(
      {.Name = "php.policy.unset", .Summary = "Take a directive out of the customer set", .Method = "DELETE",
       .Path = "/v1/php/policy/directives", .CLI = "php policy unset", .Mutates = true},
      phpPolicyUnset);
  opreg::Register<PHPPolicyExtParams, PHPPolicyView>(
      {.Name = "php.policy.ext.allow", .Summary = "Let accounts enable a PHP extension on this node",
       .Method = "POST", .Path = "/v1/php/policy/extensions", .CLI = "php policy ext-allow", .Mutates = true},
      phpPolicyExtAllow);
  opreg::Register<PHPPolicyExtParams, PHPPolicyView>(
      {.Name = "php.policy.ext.deny", .Summary = "Stop accounts enabling a PHP extension on this node",
       .Method = "DELETE", .Path = "/v1/php/policy/extensions", .CLI = "php policy ext-deny", .Mutates = true},
      phpPolicyExtDeny);
}

}  // namespace kelvra::php
