#include "ssh/account_ssh.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/passwd.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/named.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "ssh/access_map.hpp"
#include "ssh/authorized_keys.hpp"
#include "state/scope.hpp"
#include "sys/host.hpp"

namespace kelvra::ssh {
namespace {

using opreg::Fail;

std::string accessNote(const SSHView& v) {
  if (v.Access == "off" && !v.Keys.empty()) return base::Sprintf("  (%d key(s) on file, all ignored)", v.Keys.size());
  if (v.Access == "sftp") return "  (file transfer only; an interactive shell is refused)";
  return "";
}

}  // namespace

SSHKeyView SSHKeyView::Of(const SSHKey& k) {
  return {.Label = k.Label,
          .Fingerprint = k.Fingerprint,
          .Type = k.Type,
          .Bits = k.Bits,
          .Comment = k.Comment,
          .From = k.From,
          .Command = k.Command,
          .AddedAt = k.AddedAt,
          .Restrictions = k.Restrictions()};
}

std::string sshKeyTypeColumn(const SSHKeyView& k) {
  if (k.Bits <= 0) return k.Type;
  std::string t = k.Type.starts_with("ssh-") ? k.Type.substr(4) : k.Type;
  return base::Sprintf("%s/%d", t, k.Bits);
}

std::string sshKeyHeader() {
  return base::Sprintf("%-20s %-52s %-12s %s\n", "LABEL", "FINGERPRINT", "TYPE", "RESTRICTIONS");
}

std::string sshKeyRow(const SSHKeyView& k) {
  return base::Sprintf("%-20s %-52s %-12s %s\n", k.Label, k.Fingerprint, sshKeyTypeColumn(k), k.Restrictions);
}

base::Result<std::string> readKeyInput(const std::string& keyFile, std::string_view field, std::string_view fileField,
                                       std::string_view usage) {
  std::string read;
  if (keyFile.empty() || keyFile == "-") {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return base::Fail(Fail("malformed_request", std::string(field),
                               base::Sprintf("cannot read the key from stdin: %v", base::Errno(errno))));
      if (n == 0) break;
      read.append(buf, static_cast<size_t>(n));
    }
    if (base::ascii::TrimSpace(read).empty())
      return base::Fail(Fail("parameter_required", std::string(field), std::string(usage)));
    return read;
  }
  auto file = homedoor::ReadNamed(keyFile, homedoor::kReadCap);
  if (!file) return base::Fail(Fail("not_found", std::string(fileField), file.error().Message()));
  return *file;
}

base::Result<keyAddition> keyToAdd(std::string_view line, std::string_view from, std::string_view command,
                                   std::string_view label, const std::vector<SSHKey>& keys) {
  auto key = ParseSSHPublicKey(line);
  if (!key) return base::Fail(Fail("invalid_parameter", "key", key.error().Message()));
  auto f = ValidateSSHFrom(from);
  if (!f) return base::Fail(Fail("invalid_parameter", "from", f.error().Message()));
  auto c = ValidateSSHCommand(command);
  if (!c) return base::Fail(Fail("invalid_parameter", "command", c.error().Message()));
  key->From = *f;
  key->Command = *c;
  auto chosen = sshKeyLabel(label, keys, *key);
  if (!chosen) return base::Fail(chosen.error());
  key->Label = *chosen;
  keyAddition add{.key = *key};
  for (const SSHKey& k : keys) {
    if (k.Fingerprint != key->Fingerprint) continue;
    add.present = true;
    add.unchanged = k.From == key->From && k.Command == key->Command && k.Label == key->Label;
    add.key.AddedAt = k.AddedAt;
  }
  return add;
}

base::Result<SSHKey> keyToRemove(const std::vector<SSHKey>& keys, std::string_view label,
                                 std::string_view fingerprint, std::string_view owner) {
  if (label.empty() && fingerprint.empty())
    return base::Fail(Fail("parameter_required", "label",
                           "name the key to remove: --label <name> or --fingerprint <SHA256:…>"));
  const SSHKey* match = nullptr;
  for (const SSHKey& k : keys) {
    bool hit = (!label.empty() && k.Label == label) ||
               (!fingerprint.empty() && base::ascii::EqualFold(k.Fingerprint, fingerprint));
    if (!hit) continue;
    if (match && match->Fingerprint != k.Fingerprint)
      return base::Fail(Fail("conflict", "label", "--label and --fingerprint name two different keys"));
    if (!match) match = &k;
  }
  if (!match)
    return base::Fail(Fail("not_found", "label", base::Sprintf("%s has no key matching that label or fingerprint", owner)));
  return *match;
}

std::string SSHView::Text() const {
  std::string out = base::Sprintf("account       %s\n", Account);
  out += base::Sprintf("ssh access    %s%s\n", Access, accessNote(*this));
  if (!Shell.empty()) out += base::Sprintf("shell         %s\n", Shell);
  if (!LoginShell.empty()) out += base::Sprintf("login shell   %s\n", LoginShell);
  out += base::Sprintf("keys in       %s\n", AuthorizedKeys);
  if (Keys.empty()) return out + "\nno keys";
  out += "\n" + sshKeyHeader();
  for (const SSHKeyView& k : Keys) out += sshKeyRow(k);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Error requireSSHAdmin(const opreg::Ctx& ctx) {
  if (ctx.Actor.starts_with("user:") && ctx.Actor.size() > 5)
    return Fail("forbidden", "", "only an administrator can change an account's SSH access");
  return nullptr;
}

base::Result<SSHView> sshView(const state::NodeState& node, const state::Account& account) {
  auto keys = ListSSHKeys(account.Username);
  if (!keys) return base::Fail(keys.error());
  SSHView v{.Account = account.Username, .Access = account.SSHAccess()};
  if (v.Access == "shell") v.Shell = account.Shell;
  v.LoginShell = account::userShell(account.Username);
  v.Caged = node.IsolationMode() != "off" && v.Access != "off";
  v.AuthorizedKeys = "/home/" + account.Username + "/.ssh/authorized_keys";
  for (const SSHKey& k : *keys) v.Keys.push_back(SSHKeyView::Of(k));
  return v;
}

base::Result<base::Any> sshKeyCLIInput(const base::Any& params) {
  const auto* in = params.Get<SSHKeyAddParams>();
  if (!in)
    return base::Fail(base::Errorf("sshkey add: unexpected parameters %s", params.Type() ? params.Type()->name : "nil"));
  SSHKeyAddParams p = *in;
  if (!p.Key.empty()) return base::Any::Of(p);
  auto text = readKeyInput(
      p.File, "key", "key_file",
      "give the public key on stdin or with --file: kelvctl sshkey add --account <u> < ~/.ssh/id_ed25519.pub");
  if (!text) return base::Fail(text.error());
  p.Key = *text;
  p.File.clear();
  return base::Any::Of(p);
}

base::Result<SSHView> sshKeyAdd(opreg::Ctx& ctx, const SSHKeyAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (!base::ascii::TrimSpace(p.File).empty())
    return base::Fail(Fail("invalid_parameter", "key_file",
                           "key_file is a command-line convenience; send the key itself in \"key\""));
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& account = scope->Account;
  auto keys = ListSSHKeys(account.Username);
  if (!keys) return base::Fail(keys.error());
  auto add = keyToAdd(p.Key, p.From, p.Command, p.Label, *keys);
  if (!add) return base::Fail(add.error());
  const SSHKey& key = add->key;
  if (add->unchanged) {
    ctx.Logf("key %s is already present for %s as %q", key.Fingerprint, account.Username, key.Label);
    return sshView(scope->Node, account);
  }
  if (add->present)
    ctx.Logf("key %s is already present for %s; updating its label and restrictions", key.Fingerprint,
             account.Username);
  if (auto saved = Save(account.Username, key); !saved) return base::Fail(saved.error());
  ctx.Logf("key %s (%s) added for %s", key.Label, key.Fingerprint, account.Username);
  if (account.SSHAccess() == "off")
    ctx.Warnf("warning: SSH access for %s is off, so this key does nothing until `kelvctl ssh enable --account %s`",
              account.Username, account.Username);
  if (base::Error err = lifecycle::reconcile(ctx, scope->Node)) return base::Fail(err);
  return sshView(scope->Node, account);
}

base::Result<SSHView> sshKeyList(opreg::Ctx& ctx, const SSHKeyListParams& p) {
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  return sshView(scope->Node, scope->Account);
}

base::Result<SSHView> sshShow(opreg::Ctx& ctx, const SSHShowParams& p) {
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  return sshView(scope->Node, scope->Account);
}

base::Result<SSHView> sshKeyRemove(opreg::Ctx& ctx, const SSHKeyRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& account = scope->Account;
  auto keys = ListSSHKeys(account.Username);
  if (!keys) return base::Fail(keys.error());
  auto match = keyToRemove(*keys, p.Label, p.Fingerprint, account.Username);
  if (!match) return base::Fail(match.error());
  if (auto r = RemoveSSHKey(account.Username, match->Fingerprint); !r) return base::Fail(r.error());
  ctx.Logf("key %s (%s) removed from %s", match->Label, match->Fingerprint, account.Username);
  if (base::Error err = lifecycle::reconcile(ctx, scope->Node)) return base::Fail(err);
  return sshView(scope->Node, account);
}

base::Result<SSHView> sshEnable(opreg::Ctx& ctx, const SSHEnableParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (base::Error err = requireSSHAdmin(ctx)) return base::Fail(err);
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  state::Account& account = scope->Account;
  const std::string level = p.SFTPOnly ? "sftp" : "shell";
  std::string shell(base::ascii::TrimSpace(p.Shell));
  if (!shell.empty()) {
    // A control character would reach the line-oriented access map.
    if (shell[0] != '/' || !shellFitsMap(shell))
      return base::Fail(Fail("invalid_parameter", "shell", "--shell takes an absolute path, e.g. /bin/bash"));
    struct stat st{};
    if (::stat(paths::At(shell).c_str(), &st) != 0)
      return base::Fail(Fail("not_found", "shell", base::Sprintf("%s is not installed on this node", shell)));
  } else {
    shell = account.Shell.empty() ? "/bin/bash" : account.Shell;
  }
  account.Shell = shell;
  account.SSH = level;
  if (auto saved = account.Save(); !saved) return base::Fail(saved.error());
  if (level == "sftp")
    ctx.Logf("SSH access for %s is now file transfer only", account.Username);
  else
    ctx.Logf("SSH access for %s is now on, with shell %s", account.Username, shell);
  if (base::Error err = lifecycle::reconcile(ctx, scope->Node)) return base::Fail(err);
  if (auto keys = ListSSHKeys(account.Username); keys && keys->empty())
    ctx.Warnf("warning: %s has no SSH key yet, so nothing can log in (kelvctl sshkey add --account %s < key.pub)",
              account.Username, account.Username);
  return sshView(scope->Node, account);
}

base::Result<SSHView> sshDisable(opreg::Ctx& ctx, const SSHDisableParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (base::Error err = requireSSHAdmin(ctx)) return base::Fail(err);
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  state::Account& account = scope->Account;
  account.SSH = p.KeepSFTP ? "sftp" : "off";
  if (auto saved = account.Save(); !saved) return base::Fail(saved.error());
  if (p.KeepSFTP)
    ctx.Logf("SSH access for %s is now file transfer only; its keys stay on file", account.Username);
  else
    ctx.Logf("SSH access for %s is off; its keys stay on file", account.Username);
  if (base::Error err = lifecycle::reconcile(ctx, scope->Node)) return base::Fail(err);
  return sshView(scope->Node, account);
}

}  // namespace kelvra::ssh
