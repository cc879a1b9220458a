/*
 * Adds, resolves and removes an account's deploy keys in two halves that meet in the request's
 * Label and Comment and in the worker's response. The operations check the label and the registry,
 * let the worker touch the files in the account's home, and only then change the registry. The
 * worker half runs ssh-keygen or unlinks files, and for a new key answers with the public line,
 * type, fingerprint and path that the record needs. The registry loaded at the start can be stale
 * once the worker has answered, so gitKeyAdd repeats its checks inside UpdateGitRegistry.
 */
#include "git/keys.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "git/gitworker.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::git {

namespace {

constexpr base::Duration kKeygenLimit{60 * base::Duration::Second};

base::Error badLabel(std::string_view field, std::string_view label) {
  return opreg::Fail("invalid_parameter", std::string(field),
                     base::Sprintf("%q is not a label: letters, digits, underscore and dash, starting with a letter "
                                   "or a digit",
                                   label));
}

// An empty comment passes; keygen then writes its own. Quotes, control characters and line breaks
// are outside the set, so the comment cannot break the single line of a public key file.
bool commentOK(std::string_view c) {
  static const re2::RE2 rule("^[A-Za-z0-9 ._@/:+-]{0,120}$");
  return re2::RE2::FullMatch(c, rule);
}

}  // namespace

// The label becomes a file name under .kelvra-git/keys, so slash and dot are excluded: "../x"
// fails, and no label can equal another key's .pub or .known_hosts file. Length is 1 to 64
// characters, and a leading dash or underscore is refused.
bool gitLabelOK(std::string_view label) {
  static const re2::RE2 rule("^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$");
  return re2::RE2::FullMatch(label, rule);
}

// Present is looked up on disk at each call and is not part of the record. The home test stands
// first, so a recorded path outside the account's home is not looked up at all.
GitKeyView gitKeyView(const GitRegistry& reg, const GitKey& key) {
  return GitKeyView{.Label = key.Label,
                    .Public = key.Public,
                    .Fingerprint = key.Fingerprint,
                    .Type = key.Type,
                    .Comment = key.Comment,
                    .CreatedAt = key.CreatedAt,
                    .UsedBy = reg.UsesKey(key.Account, key.Label),
                    .Present = inAccountHome(key.Path, key.Account) && lstatOK(key.Path)};
}

base::Error gitResolveKey(const GitRegistry& reg, std::string_view account, std::string_view label) {
  if (label.empty()) return nullptr;
  // Form before lookup: a malformed label gives invalid_parameter, a well-formed but unknown one
  // not_found.
  if (!gitLabelOK(label))
    return opreg::Fail("invalid_parameter", "key", base::Sprintf("%q is not a deploy key label", label));
  if (!reg.Key(account, label))
    return opreg::Fail("not_found", "key", base::Sprintf("%s has no deploy key called %q", account, label));
  return nullptr;
}

base::Result<GitKeyCreated> gitKeyAdd(opreg::Ctx& ctx, const GitKeyAddParams& p) {
  if (!gitLabelOK(p.Label)) return base::Fail(badLabel("label", p.Label));
  if (!commentOK(p.Comment))
    return base::Fail(opreg::Fail("invalid_parameter", "comment", "a key comment is one short line of ordinary characters"));
  auto t = gitStart(ctx, p.Account, "keygen");
  if (!t) return base::Fail(t.error());
  GitRegistry* reg = &t->reg;
  const std::string user = t->account.Username;
  // Raised both before the worker runs and under the registry lock; the lambdas keep the two texts
  // alike.
  auto exists = [&] {
    return opreg::Fail("already_exists", "label",
                       base::Sprintf("%s already has a deploy key called %q", user, p.Label));
  };
  // The 25 in the text is written by hand and has to change together with kMaxDeployKeys.
  auto full = [] {
    return opreg::Fail("limit_reached", "label", "25 deploy keys is more than any account needs; remove one first");
  };
  // Refusing here keeps a hopeless add from generating files. An account with 24 keys may add one
  // more; at 25 the add stops.
  if (reg->Key(user, p.Label)) return base::Fail(exists());
  if (reg->KeysOf(user).size() >= kMaxDeployKeys) return base::Fail(full());

  t->request.Label = p.Label;
  t->request.Comment = p.Comment;
  auto answer = runGitWorker(&ctx, t->account, t->request);
  if (!answer) return base::Fail(answer.error());

  // Comment records what the caller gave. Left empty it stays empty here, although the public line
  // then carries the default that keygen made up.
  GitKey key{.Label = p.Label,
             .Account = user,
             .Public = answer->Public,
             .Fingerprint = answer->Fingerprint,
             .Type = answer->KeyType,
             .Comment = p.Comment,
             .CreatedAt = base::Time::Now().UTC().RFC3339(),
             .Path = answer->Path};
  GitKeyView view;
  base::Error err = UpdateGitRegistry([&](GitRegistry& fresh) -> base::Result<bool> {
    // Another add of the same account may have filed meanwhile.
    if (fresh.Key(user, p.Label)) return base::Fail(exists());
    if (fresh.KeysOf(user).size() >= kMaxDeployKeys) return base::Fail(full());
    fresh.PutKey(key);
    // Built from the fresh registry, because the copy loaded at the start does not hold this key.
    view = gitKeyView(fresh, key);
    return true;
  });
  if (err) return base::Fail(err);
  ctx.Logf("%s: %s", user, answer->Message);
  ctx.Logf("add this public key as a deploy key at the hosting provider; the private half stays on this machine");
  return GitKeyCreated{.Account = user, .Key = std::move(view), .Message = answer->Message};
}

base::Result<GitChanged> gitKeyRemove(opreg::Ctx& ctx, const GitKeyRemoveParams& p) {
  if (!gitLabelOK(p.Label))
    return base::Fail(opreg::Fail("invalid_parameter", "label", base::Sprintf("%q is not a deploy key label", p.Label)));
  auto t = gitStart(ctx, p.Account, "key-remove");
  if (!t) return base::Fail(t.error());
  GitRegistry* reg = &t->reg;
  const std::string user = t->account.Username;
  if (!reg->Key(user, p.Label))
    return base::Fail(
        opreg::Fail("not_found", "label", base::Sprintf("%s has no deploy key called %q", user, p.Label)));
  // Only a key that repositories still use needs Confirm; an unused one goes without asking.
  std::vector<std::string> users = reg->UsesKey(user, p.Label);
  if (!users.empty() && !p.Confirm)
    return base::Fail(opreg::Fail(
        "confirmation_required", "confirm",
        base::Sprintf("%s authenticates with this key (%s) and will stop reaching its remote; repeat with confirm",
                      textfmt::Join(users, ", "), p.Label)));
  t->request.Label = p.Label;
  auto answer = runGitWorker(&ctx, t->account, t->request);
  if (!answer) return base::Fail(answer.error());
  // The record goes after the files, so a worker that fails leaves the key listed.
  if (base::Error err = UpdateGitRegistry(
          [&](GitRegistry& fresh) -> base::Result<bool> { return fresh.DropKey(user, p.Label); }))
    return base::Fail(err);
  const std::string message = "removed the deploy key " + p.Label;
  ctx.Logf("%s: %s", user, message);
  return GitChanged{.Account = user, .Name = p.Label, .Message = message};
}

// ---- the worker side ----

std::string gitWorker::fingerprint(const std::string& pub) const {
  // ssh-keygen -l prints a line such as "256 SHA256:abc user@host (ED25519)", whose second field
  // is the fingerprint. A failure gives "", which keygen accepts: the key is still made.
  GitRun r = waitCommand("ssh-keygen", {"-l", "-f", pub}, env(), kProbeLimit);
  if (r.err || r.status != 0) return "";
  std::vector<std::string_view> f = base::ascii::Fields(r.out);
  return f.size() >= 2 ? std::string(f[1]) : "";
}

gitResponse gitWorker::keygen() {
  // Tested again on this side, since the label goes straight into a path below.
  if (!gitLabelOK(req.Label)) return gitFailure(badLabel("label", req.Label));
  const std::string dir = home + "/.kelvra-git/keys";
  // The chmods that follow also tighten directories that existed before with a wider mode.
  if (base::Error err = base::MkdirAll(dir, 0700)) return gitFailure(err);
  ::chmod((home + "/.kelvra-git").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  const std::string key = dir + "/" + req.Label;
  // ssh-keygen would stop to ask before overwriting a file, so an existing one is refused first.
  if (lstatOK(key))
    return gitFailure(opreg::Fail("already_exists", "label",
                                  base::Sprintf("there is already a deploy key called %q", req.Label)));
  // Account "alice" and label "web" give the default "kelvra-deploy/alice/web".
  const std::string comment = req.Comment.empty() ? "kelvra-deploy/" + req.Account + "/" + req.Label : req.Comment;
  // The empty -N sets no pass phrase, so neither this command nor a later unattended use of the
  // key has to prompt for one.
  GitRun r = waitCommand("ssh-keygen", {"-t", "ed25519", "-N", "", "-C", comment, "-f", key}, env(), kKeygenLimit);
  if (r.err) return gitFailure(r.err);
  if (r.status != 0)
    return gitFailure(opreg::Fail("keygen_failed", "",
                                  base::Sprintf("the deploy key could not be generated: %s", lastMeaningfulLine(r.errout))));
  // ssh ignores a private key that others can read, so a failing chmod fails the whole request.
  if (::chmod(key.c_str(), 0600) != 0) return gitFailure(base::PathError("chmod", key, errno));
  auto pub = base::ReadFile(key + ".pub");
  if (!pub) return gitFailure(pub.error());
  gitResponse a;
  a.Public = std::string(base::ascii::TrimSpace(*pub));
  // The first field of "ssh-ed25519 AAAA... comment" is the type, "ssh-ed25519".
  if (auto f = base::ascii::Fields(a.Public); !f.empty()) a.KeyType = std::string(f[0]);
  a.Fingerprint = fingerprint(key + ".pub");
  a.Path = key;
  a.Message = "generated a deploy key called " + req.Label;
  return a;
}

gitResponse gitWorker::keyRemove() {
  if (!gitLabelOK(req.Label))
    return gitFailure(opreg::Fail("invalid_parameter", "label", base::Sprintf("%q is not a label", req.Label)));
  const std::string key = home + "/.kelvra-git/keys/" + req.Label;
  bool removed = false;
  // unlink stands left of the ||, so it runs for all three files; the other way round, the first
  // success would leave the rest behind. One file removed is enough for success, as a key may well
  // have no known-hosts file.
  for (const std::string& f : {key, key + ".pub", key + ".known_hosts"}) removed = (::unlink(f.c_str()) == 0) || removed;
  if (!removed)
    return gitFailure(opreg::Fail("not_found", "label",
                                  base::Sprintf("there is no deploy key called %q in this account", req.Label)));
  gitResponse a;
  a.Message = "removed the deploy key " + req.Label;
  return a;
}

}  // namespace kelvra::git
