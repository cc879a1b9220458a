#include "wp/login.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "account/encoding.hpp"
#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/sites.hpp"
#include "wp/toggle.hpp"

namespace kelvra::wp {

namespace {

constexpr int64_t kLongest = 1800;

base::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return base::Fail(base::New("the random source failed"));
  return out;
}

}  // namespace

std::string WPLoginResult::Text() const {
  return base::Sprintf("[kelvra] one-time login for %s as %s, valid until %s:\n%s", Site, User, ExpiresAt, URL);
}

base::Result<wpAdminUser> wpPickFrom(const std::vector<wpAdminUser>& admins, std::string_view wanted,
                                     std::string_view site) {
  if (admins.empty())
    return base::Fail(opreg::Fail("conflict", "site", base::Sprintf("%s has no administrator to sign in as", site)));
  const std::string want(base::ascii::TrimSpace(wanted));
  if (want.empty()) {
    const wpAdminUser* best = &admins.front();
    for (const wpAdminUser& a : admins)
      if (a.ID < best->ID) best = &a;
    return *best;
  }
  const std::string lower = base::ascii::ToLower(want);
  for (const wpAdminUser& a : admins)
    if (base::ascii::ToLower(a.Login) == lower || base::ascii::ToLower(a.Email) == lower) return a;
  return base::Fail(
      opreg::Fail("not_found", "user", base::Sprintf("%s has no administrator called %q", site, want)));
}

base::Result<wpAdminUser> wpPickAdministrator(wpSite& site, std::string_view wanted) {
  auto out = site.wp({"user", "list", "--role=administrator", "--fields=ID,user_login,user_email", "--format=json"});
  if (!out)
    return base::Fail(opreg::Fail(
        "unavailable", "site",
        base::Sprintf("%s: its administrators could not be read, so no login can be minted (%s)", site.rec->ID,
                      textfmt::shortErr(out.error()))));
  std::vector<wpAdminUser> admins;
  if (!base::UnmarshalJSON(base::ascii::TrimSpace(*out), admins))
    return base::Fail(opreg::Fail("unavailable", "site",
                                  base::Sprintf("%s: the administrator list could not be understood", site.rec->ID)));
  return wpPickFrom(admins, wanted, site.rec->ID);
}

int64_t wpSweepLoginLinks(const std::string& home, const std::string& dir) {
  auto opened = wpOpenDirBelow(home, dir, false);
  if (!opened) return 0;
  wpFd d(*opened);
  int listFd = ::fcntl(d.get(), F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return 0;
  DIR* list = ::fdopendir(listFd);
  if (!list) {
    ::close(listFd);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(list)) {
    std::string_view n = e->d_name;
    if (n.starts_with("kelvra-login-") && n.ends_with(".php")) names.emplace_back(n);
  }
  ::closedir(list);
  const int64_t cutoff = ::time(nullptr) - kLongest;
  int64_t removed = 0;
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(d.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_mtim.tv_sec > cutoff) continue;
    if (::unlinkat(d.get(), n.c_str(), 0) == 0) removed++;
  }
  return removed;
}

std::string wpLoginFile(std::string_view digest, int64_t user, int64_t until) {
  return base::Sprintf(
      "<?php\n"
      "/*\n"
      " * Kelvra one-time administrator login, written by `kelvctl wp login`.\n"
      " * It deletes itself the moment it is used and expires by itself; a file\n"
      " * left here belongs to a spent or stale link and is safe to delete.\n"
      " */\n"
      "$kelvra_self = __FILE__;\n"
      "$kelvra_hash = \"%s\";\n"
      "$kelvra_user = %d;\n"
      "$kelvra_until = %d;\n"
      "if (time() > $kelvra_until) {\n"
      "    @unlink($kelvra_self);\n"
      "    header('HTTP/1.1 410 Gone');\n"
      "    header('Content-Type: text/plain; charset=utf-8');\n"
      "    echo \"This login link has expired. Ask the control panel for a new one.\\n\";\n"
      "    exit;\n"
      "}\n"
      "$kelvra_key = isset($_GET['k']) ? (string) $_GET['k'] : '';\n"
      "if (!hash_equals($kelvra_hash, hash('sha256', $kelvra_key))) {\n"
      "    header('HTTP/1.1 403 Forbidden');\n"
      "    header('Content-Type: text/plain; charset=utf-8');\n"
      "    echo \"This login link is not valid.\\n\";\n"
      "    exit;\n"
      "}\n"
      "@unlink($kelvra_self);\n"
      "require __DIR__ . '/wp-load.php';\n"
      "$kelvra_account = get_user_by('id', $kelvra_user);\n"
      "if (!$kelvra_account) {\n"
      "    header('HTTP/1.1 500 Internal Server Error');\n"
      "    header('Content-Type: text/plain; charset=utf-8');\n"
      "    echo \"That WordPress user no longer exists.\\n\";\n"
      "    exit;\n"
      "}\n"
      "wp_set_current_user($kelvra_account->ID, $kelvra_account->user_login);\n"
      "wp_set_auth_cookie($kelvra_account->ID, false);\n"
      "do_action('wp_login', $kelvra_account->user_login, $kelvra_account);\n"
      "wp_safe_redirect(admin_url());\n"
      "exit;\n",
      digest, user, until);
}

std::string wpLoginLink(std::string_view siteURL, std::string_view file, std::string_view token) {
  while (!siteURL.empty() && siteURL.back() == '/') siteURL.remove_suffix(1);
  return std::string(siteURL) + "/" + std::string(file) + "?k=" + std::string(token);
}

base::Result<WPLoginResult> wpLoginOp(opreg::Ctx& ctx, const WPLoginParams& p) {
  WPLoginResult out{.Site = wpSiteKey(p.Site)};
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  const int64_t seconds = p.Seconds < 1 ? 300 : p.Seconds;
  if (seconds > kLongest)
    return base::Fail(opreg::Fail("invalid_parameter", "seconds",
                                  base::Sprintf("a login link may live at most %d seconds", kLongest)));
  WPOpened o;
  if (base::Error err = wpOpenOne(ctx, p.Account, out.Site, o)) return base::Fail(err);
  wpSite& site = *o.site;
  auto admin = wpPickAdministrator(site, p.User);
  if (!admin) return base::Fail(admin.error());
  out.User = admin->Login;
  out.Swept = wpSweepLoginLinks(site.home(), site.dir());
  auto name = randomBytes(8);
  if (!name) return base::Fail(name.error());
  auto token = randomBytes(32);
  if (!token) return base::Fail(token.error());
  const std::string key = base::Base64URL(*token);
  const std::string file = "kelvra-login-" + account::hexLower(*name) + ".php";
  const base::Time until = base::Time::Unix(::time(nullptr) + seconds);
  if (base::Error err = wpWriteAsAccount(
          site, file, wpLoginFile(account::hexLower(account::sha256(key)), admin->ID, until.Unix()), 0600))
    return base::Fail(err);
  out.URL = wpLoginLink(site.rec->URL, file, key);
  out.ExpiresAt = until.UTC().RFC3339();
  ctx.Logf("one-time login minted for %s as %s, valid %d seconds", site.rec->ID, out.User, seconds);
  return out;
}

}  // namespace kelvra::wp
