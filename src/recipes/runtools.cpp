/*
 * Helpers for recipes: URL handling, secret masking, the installer check, a card that runs no
 * tool, and the file step of an upgrade. installedOnlyCard ends with lookUpUpdate, which relies on
 * the version already being in the card. mergeRelease copies first and changes ownership last.
 */
#include "recipes/runtools.hpp"

#include <sys/stat.h>

#include "appengine/catalog.hpp"
#include "appengine/copy.hpp"
#include "apps/merge.hpp"
#include "base/paths.hpp"
#include "sys/account.hpp"

namespace kelvra::recipes {

void maskSecret(apps::appPHPRunner& runner, const std::string& secret) {
  // A secret of exactly 8 bytes is still masked; one of 7 is left out.
  if (secret.size() >= kMaskedSecretMin) runner.secrets.push_back(secret);
}

std::string withoutTrailingSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string siteBasePath(std::string_view url, std::string_view domain) {
  const std::string site = "https://" + std::string(domain);
  if (url.starts_with(site)) url.remove_prefix(site.size());
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url.empty() ? "/" : "/" + std::string(url) + "/";
}

void lookUpUpdate(apps::AppCard& card, std::string_view slug) {
  auto cat = appengine::appCatalog();
  // A missing catalogue costs the card only its update information; the rest of the card stays
  // valid.
  if (!cat) {
    card.Errors.push_back("the mirror catalogue has not been synced on this node, so no update could be looked up");
    return;
  }
  appengine::AppRelease next;
  bool security = false;
  // `next` and `security` are read only when Upgrade returns true, so otherwise the card's Update
  // and Security stay as they were.
  if (cat->Upgrade(slug, card.Version, next, security)) {
    card.Update = next.Version;
    card.Security = security;
  }
}

apps::AppCheck installerRemovedCheck(const apps::appInstance& inst, std::string_view installerDir,
                                     std::string_view failDetail) {
  struct stat st {};
  const std::string path = paths::At(inst.dir) + "/" + std::string(installerDir);
  // lstat does not follow links, so even a dangling link under the installer's name counts as
  // still present.
  if (::lstat(path.c_str(), &st) != 0)
    return {.Name = "installer-removed",
            .Status = "pass",
            .Detail = std::string(installerDir) + "/ is not in the document root"};
  return {.Name = "installer-removed", .Status = "fail", .Detail = std::string(failDetail)};
}

base::Result<apps::AppCard> installedOnlyCard(
    opreg::Ctx& ctx, const apps::AppRecord& rec, const apps::AppDetectFn& detect, std::string_view slug,
    const std::function<void(apps::AppCard&, const apps::appInstance&)>& note) {
  // Opening works on a copy, so the caller's record stays as it was.
  apps::AppRecord opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  if (!inst) return base::Fail(inst.error());
  apps::AppCard card{.CheckedAt = base::Time::Now().UTC(),
                     .Depth = "installed-only",
                     .Version = detect(inst->dir).first,
                     .Integrity = "not-checked"};
  apps::appFillEnvironment(card, &*inst);
  // The note is optional, and calling an empty std::function would throw.
  if (note) note(card, *inst);
  lookUpUpdate(card, slug);
  return card;
}

base::Error mergeRelease(const apps::appInstance& inst, const std::string& staged,
                         const std::vector<std::string>& kept) {
  const std::string dir = paths::At(inst.dir);
  // The merge comes before the hand-over, because the files it writes must change owner as well.
  // If it fails, ownership is not touched.
  if (base::Error err = apps::appCopyOver(staged, dir, kept, false)) return err;
  // The hand-over walks from a descriptor of the installation reached from
  // the home: the account can swap links into its tree while root walks it,
  // and a path-based chown -R would follow one the account places above.
  const std::string& user = inst.acc.Username;
  auto ids = sys::userIDs(user);
  if (!ids) return ids.error();
  auto opened = apps::appOpenTree(dir);
  if (!opened) return opened.error();
  appengine::AppFd tree(*opened);
  if (base::Error err = appengine::appHandOverTree(tree.get(), ids->uid, ids->gid))
    return base::Errorf("handing %s to %s: %w", dir, user, err);
  return {};
}

}  // namespace kelvra::recipes
