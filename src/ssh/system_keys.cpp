/*
 * Turns a system user's name into a key store, changes the key records in it and renders that
 * user's authorized_keys from them. Each operation starts at systemKeyStore, which refuses names
 * that do not belong here, and a successful one ends in systemKeysView, read afresh from the
 * store. Add and remove change the record first and render the file second. What sshd reports
 * about passwords decides both the view's warning and whether the last key may go without force.
 * The reconcile step renders the same file again for root and the users that have a record
 * directory.
 */
#include "ssh/system_keys.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssh {
namespace {

using opreg::Fail;

}  // namespace

// Each block opens with its own newline, which leaves a blank line between blocks; the final
// newlines are cut so that the text ends on its last visible line.
std::string NodeSSHKeysView::Text() const {
  std::string out = base::Sprintf("system user   %s\nkeys in       %s\n", User, AuthorizedKeys);
  out += PasswordLogin ? "password      accepted by sshd (a key is not the only way in)\n"
                       : "password      refused by sshd (these keys are the only way in)\n";
  if (!Keys.empty()) {
    out += "\n" + sshKeyHeader();
    for (const SSHKeyView& k : Keys) out += sshKeyRow(k);
  } else {
    out += "\nno keys\n";
  }
  for (const std::string& w : Warnings) out += "\nwarning: " + w + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Blanks around the name are dropped and an empty name means root, so "  " gives root's store. The
// result carries the record directory, the home and the ids that rendering needs, and the failures
// all point at the field "user".
base::Result<keyStore> systemKeyStore(std::string_view param) {
  std::string name(base::ascii::TrimSpace(param));
  if (name.empty()) name = "root";
  // The name becomes a directory name under kSystemSSHKeys, so a separator or a leading dot must
  // be refused before any path is built. The check sees the trimmed name while the message quotes
  // the input: " .hidden" is refused as ".hidden" but shown with its blank.
  if (name.find_first_of("/\\ \t") != std::string::npos || name.starts_with("."))
    return base::Fail(Fail("invalid_parameter", "user", base::Sprintf("%q is not a user name", param)));
  // Asked before the passwd lookup, so a hosting account is refused here even when the system
  // knows a user of that name.
  if (auto acct = state::LoadAccount(name))
    return base::Fail(Fail("invalid_parameter", "user",
                           base::Sprintf("%s is a hosting account; its keys are managed with `kelvctl sshkey add "
                                         "--account %s`, which respects its SSH access level",
                                         name, name)));
  // The strings in the passwd entry point into this buffer, so it has to outlive the last use of
  // found.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown user is not an error to getpwnam_r: it returns 0 and leaves found null, hence both
  // tests.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return base::Fail(Fail("not_found", "user", base::Sprintf("this node has no system user called %q", name)));
  std::string home = found->pw_dir ? found->pw_dir : "";
  // The home is later joined with /.ssh/authorized_keys, which needs an absolute path.
  if (home.empty() || home[0] != '/')
    return base::Fail(Fail("conflict", "user",
                           base::Sprintf("%s has no home directory, so there is nowhere for sshd to read its keys", name)));
  keyStore s{.user = name,
             .dir = paths::At(std::string(kSystemSSHKeys) + "/" + name),
             .home = paths::At(home),
             .uid = static_cast<int>(found->pw_uid),
             .gid = static_cast<int>(found->pw_gid),
             .manage = name == "root" ? "kelvctl node sshkey add|remove" : "kelvctl node sshkey add|remove --user " + name};
  return s;
}

// Reads the settings sshd -T prints, one "key value" pair per line. With "passwordauthentication
// yes" and "permitrootlogin prohibit-password" the answer is false for root and true for deploy. A
// failed call also gives false, so the last-key guard in nodeSSHKeyRemove then asks for force.
bool sshPasswordLogin(std::string_view user) {
  sys::Captured out = sys::Output("sshd", {"-T"});
  if (out.err) return false;
  // These hold when sshd prints no such line: root login is not restricted, but passwords count as
  // refused until a line says yes.
  std::string rootLogin = "yes";
  bool password = false;
  std::string_view rest = out.text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
    // The last line may lack a newline; rest then becomes empty and the loop ends after this line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string key = base::ascii::ToLower(line.substr(0, blank));
    std::string_view value = base::ascii::TrimSpace(line.substr(blank + 1));
    if (key == "permitrootlogin") rootLogin = base::ascii::ToLower(value);
    if (key == "passwordauthentication") password = base::ascii::EqualFold(value, "yes");
  }
  // Root needs both settings: any permitrootlogin value other than "yes" keeps passwords from
  // opening a root session.
  return user == "root" ? password && rootLogin == "yes" : password;
}

// Add and remove call this after their change, so their answer shows what is now on file.
base::Result<NodeSSHKeysView> systemKeysView(const keyStore& store) {
  auto keys = ListSSHKeysIn(store.dir);
  if (!keys) return base::Fail(keys.error());
  NodeSSHKeysView v{.User = store.user, .PasswordLogin = sshPasswordLogin(store.user)};
  // Shown as the system path, whatever root the paths module has.
  std::string home = store.home;
  // With a root of /tmp/n, a home of /tmp/n/root is shown as /root; with an empty root nothing is
  // cut.
  if (!paths::Root().empty() && home.starts_with(paths::Root())) home = home.substr(paths::Root().size());
  v.AuthorizedKeys = home + "/.ssh/authorized_keys";
  for (const SSHKey& k : *keys) v.Keys.push_back(SSHKeyView::Of(k));
  if (v.Keys.empty() && !v.PasswordLogin)
    v.Warnings.push_back(base::Sprintf(
        "%s has no key on file and sshd refuses passwords: nothing can open a session as %s over SSH", store.user,
        store.user));
  return v;
}

// Root comes first even without a record directory, so reconcile always covers it. A directory
// that cannot be read yields root alone, and root's own entry is skipped to avoid listing it
// twice.
std::vector<std::string> systemKeyOwners() {
  std::vector<std::string> out = {"root"};
  auto entries = base::ReadDir(paths::At(kSystemSSHKeys));
  if (!entries) return out;
  for (const base::DirEntry& e : *entries)
    if (e.dir && e.name != "root") out.push_back(e.name);
  return out;
}

// Prepares command-line parameters for nodeSSHKeyAdd, which takes the key as text and refuses a
// file name.
base::Result<base::Any> nodeSSHKeyCLIInput(const base::Any& params) {
  const auto* in = params.Get<NodeSSHKeyAddParams>();
  if (!in)
    return base::Fail(
        base::Errorf("node sshkey add: unexpected parameters %s", params.Type() ? params.Type()->name : "nil"));
  NodeSSHKeyAddParams p = *in;
  // A key already given is passed on with KeyFile untouched, so giving both still ends in the
  // handler's refusal.
  if (!p.Key.empty()) return base::Any::Of(p);
  auto text = readKeyInput(p.KeyFile, "key", "key_file",
                           "give the public key on stdin or with --file: kelvctl node sshkey add < ~/.ssh/id_ed25519.pub");
  if (!text) return base::Fail(text.error());
  p.Key = *text;
  // Cleared because the file has been read; left in place, it would make nodeSSHKeyAdd fail on
  // key_file.
  p.KeyFile.clear();
  return base::Any::Of(p);
}

base::Result<NodeSSHKeysView> nodeSSHKeyList(opreg::Ctx&, const NodeSSHKeyListParams& p) {
  auto store = systemKeyStore(p.User);
  if (!store) return base::Fail(store.error());
  return systemKeysView(*store);
}

// All input is checked against the stored keys before the first write, so a refused key changes
// neither the records nor authorized_keys.
base::Result<NodeSSHKeysView> nodeSSHKeyAdd(opreg::Ctx& ctx, const NodeSSHKeyAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (!base::ascii::TrimSpace(p.KeyFile).empty())
    return base::Fail(Fail("invalid_parameter", "key_file",
                           "key_file is a command-line convenience; send the key itself in \"key\""));
  auto store = systemKeyStore(p.User);
  if (!store) return base::Fail(store.error());
  auto keys = ListSSHKeysIn(store->dir);
  if (!keys) return base::Fail(keys.error());
  auto add = keyToAdd(p.Key, p.From, p.Command, p.Label, *keys);
  if (!add) return base::Fail(add.error());
  const SSHKey* key = &add->key;
  // The same key with the same settings ends here: no record is saved and no file is rendered.
  if (add->unchanged) {
    ctx.Logf("key %s is already there for %s as %q", key->Fingerprint, store->user, key->Label);
    return systemKeysView(*store);
  }
  if (add->present)
    ctx.Logf("key %s is already there for %s; updating its label and restrictions", key->Fingerprint, store->user);
  // The record is saved before rendering so that the file includes it. If rendering then fails the
  // record stays, and the next reconcile renders the file from it.
  if (auto saved = SaveIn(store->dir, *key); !saved) return base::Fail(saved.error());
  ctx.Logf("key %s (%s) may now open a session as %s", key->Label, key->Fingerprint, store->user);
  if (base::Error err = renderAuthorizedKeys(&ctx, *store)) return base::Fail(err);
  return systemKeysView(*store);
}

base::Result<NodeSSHKeysView> nodeSSHKeyRemove(opreg::Ctx& ctx, const NodeSSHKeyRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto store = systemKeyStore(p.User);
  if (!store) return base::Fail(store.error());
  auto keys = ListSSHKeysIn(store->dir);
  if (!keys) return base::Fail(keys.error());
  auto match = keyToRemove(*keys, p.Label, p.Fingerprint, store->user);
  if (!match) return base::Fail(match.error());
  // Taken before the removal, because both the guard and the later warning depend on how many keys
  // there were.
  const bool only = keys->size() == 1;
  // sshd is asked only when the key is the last one and force is not set.
  if (only && !p.Force && !sshPasswordLogin(store->user))
    return base::Fail(Fail("conflict", "force",
                           base::Sprintf("%s is the only key that can open a session as %s and this node's sshd "
                                         "refuses passwords, so removing it leaves no way in over SSH. Add the "
                                         "replacement first, or repeat with --force if that is what you mean",
                                         match->Label, store->user)));
  // Copied so that the messages after the removal do not depend on the match.
  const SSHKey removed = *match;
  if (auto r = RemoveSSHKeyIn(store->dir, removed.Fingerprint); !r) return base::Fail(r.error());
  ctx.Logf("key %s (%s) can no longer open a session as %s", removed.Label, removed.Fingerprint, store->user);
  if (only) ctx.Warnf("warning: %s now has no SSH key on file", store->user);
  if (base::Error err = renderAuthorizedKeys(&ctx, *store)) return base::Fail(err);
  return systemKeysView(*store);
}

// Does nothing unless run as root. A user whose store or file fails is warned about and passed
// over, so one bad entry, such as a record directory whose system user is gone, does not keep the
// others from being rendered.
base::Error reconcileSystemSSHKeys(const opreg::Ctx* ctx, const state::NodeState&) {
  if (::geteuid() != 0) return nullptr;
  for (const std::string& name : systemKeyOwners()) {
    auto store = systemKeyStore(name);
    if (!store) {
      opreg::Warnf(ctx, "warning: system SSH keys for %s: %v", name, store.error());
      continue;
    }
    if (base::Error err = renderAuthorizedKeys(ctx, *store))
      opreg::Warnf(ctx, "warning: authorized_keys for %s: %v", name, err);
  }
  return nullptr;
}

}  // namespace kelvra::ssh
