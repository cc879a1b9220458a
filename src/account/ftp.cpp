#include "account/ftp.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "account/ftp_slices.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "ca/openssl.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/errors.hpp"
#include "state/store.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/render.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"
#include "update/packages.hpp"

namespace kelvra::account {

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The values of proftpd/proftpd.conf.tmpl.
struct ftpConfValues {
  std::string Hostname;
  int64_t Port = kFTPPort;
  int64_t PassiveLow = kFTPPassiveLow;
  int64_t PassiveHigh = kFTPPassiveHigh;
  std::string AuthUserFile{kFTPUserFile};
  std::string AuthGroupFile{kFTPGroupFile};
  bool TLS = false;
  std::string CertFile, ChainFile, KeyFile;
  bool CertEC = false;
  std::string MasqueradeIP;
  std::string Scoreboard{kFTPScoreboard};
};
KV_RECORD(ftpConfValues, KV_FIELD(Hostname, ""), KV_FIELD(Port, ""), KV_FIELD(PassiveLow, ""),
          KV_FIELD(PassiveHigh, ""), KV_FIELD(AuthUserFile, ""), KV_FIELD(AuthGroupFile, ""), KV_FIELD(TLS, ""),
          KV_FIELD(CertFile, ""), KV_FIELD(ChainFile, ""), KV_FIELD(KeyFile, ""), KV_FIELD(CertEC, ""),
          KV_FIELD(MasqueradeIP, ""), KV_FIELD(Scoreboard, ""));

}  // namespace

std::vector<std::string> ftpPackages() { return {"proftpd-core", "proftpd-mod-crypto"}; }

bool packageInstalled(std::string_view name) { return update::packageInstalled(name); }

base::Error installRoleFTP(opreg::Ctx& ctx, const state::NodeState&) {
  ctx.Logf("role ftp: installing ProFTPD for FTPS");
  sys::Args args = {"install", "-y", "-qq"};
  for (const std::string& p : ftpPackages()) args.push_back(p);
  if (base::Error err = sys::RunV("apt-get", args)) return err;
  (void)sys::RunQ("systemctl", {"stop", std::string(kFTPService)});
  ctx.Logf("role ftp: ProFTPD installed; the rendered configuration follows");
  return nullptr;
}

base::Error ensureFTPPackages(opreg::Ctx& ctx) {
  std::vector<std::string> missing;
  for (const std::string& p : ftpPackages())
    if (!packageInstalled(p)) missing.push_back(p);
  if (missing.empty()) return nullptr;
  std::string names;
  for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
  ctx.Logf("ftp: %s is missing and the rendered configuration needs it — installing", names);
  sys::Args args = {"install", "-y", "-qq"};
  args.insert(args.end(), missing.begin(), missing.end());
  return sys::RunV("apt-get", args);
}

base::Result<std::vector<state::FtpAccount>> liveFTPAccounts(opreg::Ctx& ctx,
                                                             const std::vector<state::FtpAccount>& records) {
  std::vector<state::FtpAccount> live;
  for (const state::FtpAccount& r : records) {
    auto a = state::LoadAccount(r.Account);
    if (!a) {
      if (base::Is(a.error(), state::ErrNotFound)) {
        ctx.Warnf("warning: ftp login %s belongs to %s, which no longer exists — removed", r.Login, r.Account);
        if (auto rm = state::RemoveFTPAccount(r.Login); !rm) return base::Fail(rm.error());
        continue;
      }
      // A record that exists but cannot be read is no reason to delete
      // the login: it is left out until the record reads again.
      ctx.Warnf("warning: ftp login %s belongs to %s, whose record cannot be read (%v) — skipped", r.Login, r.Account,
                a.error());
      continue;
    }
    if (!sys::userIDs(r.Account)) {
      ctx.Warnf("warning: ftp login %s belongs to %s, which has no unix account — skipped", r.Login, r.Account);
      continue;
    }
    // A suspended account's logins stop working like its other sessions;
    // the record stays, and the reconcile that follows the unsuspend brings
    // them back.
    if (a->State != "active") continue;
    // A login that is another account's user name would log in as that
    // account; the operations refuse one, older records are left out.
    if (const std::string tied = state::LoginAccountName(r.Login);
        tied != r.Account && base::ascii::EqualFold(tied, r.Login) && state::LoadAccount(tied)) {
      ctx.Warnf("warning: ftp login %s of %s is the name of another hosting account — skipped", r.Login, r.Account);
      continue;
    }
    live.push_back(r);
  }
  return live;
}

base::Result<ftpPasswd> renderFTPPasswd(const std::vector<state::FtpAccount>& records) {
  ftpPasswd out;
  out.text = std::string(kFTPHeader) + "\n# Virtual FTP logins: login:hash:uid:gid::home:shell\n";
  for (const state::FtpAccount& r : records) {
    auto ids = sys::userIDs(r.Account);
    if (!ids) return base::Fail(ids.error());
    const std::string home = r.Home();
    // A hash is checked too: it comes from a file an administrator may edit,
    // and one line feed would add a login.
    if (r.Login.find_first_of(":\n") != std::string::npos || home.find_first_of(":\n") != std::string::npos ||
        r.Hash.find_first_of(":\n") != std::string::npos)
      return base::Fail(base::Errorf("ftp login %q or its home contains a separator", r.Login));
    if (r.Disabled) continue;
    out.text += base::Sprintf("%s:%s:%d:%d::%s:/bin/false\n", r.Login, r.Hash, int64_t(ids->uid), int64_t(ids->gid),
                              home);
    out.users.push_back({r.Login, ids->uid, ids->gid, home});
  }
  return out;
}

std::string renderFTPGroup(const std::vector<ftpUser>& users) {
  std::map<int, std::vector<std::string>> byGid;
  for (const ftpUser& u : users) byGid[u.gid].push_back(u.login);
  std::string out = std::string(kFTPHeader) + "\n";
  for (auto& [gid, logins] : byGid) {
    std::sort(logins.begin(), logins.end());
    std::string joined;
    for (const std::string& l : logins) joined += (joined.empty() ? "" : ",") + l;
    out += base::Sprintf("kelvra-ftp-%d:x:%d:%s\n", int64_t(gid), int64_t(gid), joined);
  }
  return out;
}

std::string ftpAppArmorInclude() {
  return std::string(kFTPHeader) +
         "\n#\n"
         "# ProFTPD's TLS material lives in Kelvra's SSL store, which the packaged\n"
         "# profile has never heard of. Read-only, and only the two places the\n"
         "# rendered proftpd.conf names.\n"
         "/etc/kelvra/ssl/ r,\n"
         "/etc/kelvra/ssl/** r,\n"
         "/etc/proftpd/tls/ r,\n"
         "/etc/proftpd/tls/** r,\n";
}

FTPCertSource& ftpCertSource() {
  static FTPCertSource source;
  return source;
}

std::optional<ftpCert> ftpCertificate(const state::NodeState& node) {
  const FTPCertSource& source = ftpCertSource();
  if (!source.certDir || !source.leafCertificate) return std::nullopt;
  ftpCert c;
  c.name = std::string(textfmt::TrimSpace(node.Hostname));
  if (c.name.empty()) return std::nullopt;
  auto dir = source.certDir(c.name);
  if (!dir) return std::nullopt;
  c.chainFile = *dir + "/fullchain.pem";
  c.keyFile = *dir + "/privkey.pem";
  if (!exists(c.chainFile) || !exists(c.keyFile)) return std::nullopt;
  if (auto leaf = source.leafCertificate(c.chainFile)) {
    c.expiry = base::Time::Unix(leaf->NotAfter());
    EVP_PKEY* key = X509_get0_pubkey(leaf->get());
    c.ec = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
  }
  return c;
}

base::Result<std::string> leafPEM(const std::string& chainFile) {
  auto data = base::ReadFile(chainFile);
  if (!data) return base::Fail(data.error());
  ca::PEMBlock block;
  if (!ca::DecodePEM(*data, block) || block.type != "CERTIFICATE")
    return base::Fail(opreg::Fail("invalid_archive", "", base::Sprintf("%s does not begin with a certificate", chainFile)));
  return ca::EncodePEM("CERTIFICATE", block.der);
}

base::Error ensureFTPAppArmor(opreg::Ctx& ctx) {
  if (!exists(paths::At(kFTPAppArmorProfile))) return nullptr;
  sys::ChangeResult w = sys::WriteFileIfChanged(paths::At(kFTPAppArmorLocal), ftpAppArmorInclude(), 0644);
  if (w.err) return w.err;
  if (!w.changed) return nullptr;
  if (base::Error err = sys::RunQ("apparmor_parser", {"-r", std::string(kFTPAppArmorProfile)}))
    ctx.Warnf("warning: reloading the AppArmor profile for proftpd failed (%v); FTPS may not be able to read its "
              "certificate",
              err);
  else
    ctx.Logf("ftp: the AppArmor profile now allows proftpd to read the SSL store");
  return nullptr;
}

base::Error removeFTP(opreg::Ctx& ctx) {
  if (base::Error err = removeFTPSliceMover()) return err;
  if (!sys::UnitExists(kFTPService)) return nullptr;
  const std::string unit(kFTPService);
  auto states = sys::UnitStates({unit});
  if (auto it = states.find(unit); it == states.end() || (!it->second.enabled() && !it->second.running()))
    return nullptr;
  if (base::Error err = sys::RunQ("systemctl", {"disable", "--now", unit})) return err;
  ctx.Logf("ftp: the role is gone, proftpd stopped and disabled");
  return nullptr;
}

base::Error reconcileFTP(opreg::Ctx& ctx, const state::NodeState& node) {
  if (!node.HasRole("ftp")) return removeFTP(ctx);
  if (base::Error err = base::MkdirAll(paths::At(kFTPConfDir), 0755)) return err;
  if (base::Error err = ensureFTPPackages(ctx)) return err;
  auto records = state::ListFTPAccounts();
  if (!records) return records.error();
  auto live = liveFTPAccounts(ctx, *records);
  if (!live) return live.error();
  std::optional<ftpCert> cert = ftpCertificate(node);
  bool changed = false;
  if (cert) {
    auto leaf = leafPEM(cert->chainFile);
    if (!leaf) return leaf.error();
    if (base::Error err = base::MkdirAll(paths::At(kFTPTLSDir), 0755)) return err;
    sys::ChangeResult w = sys::WriteFileIfChanged(paths::At(kFTPLeafCopy), *leaf, 0644);
    if (w.err) return w.err;
    changed = changed || w.changed;
    cert->certFile = std::string(kFTPLeafCopy);
    if (base::Error err = ensureFTPAppArmor(ctx)) return err;
  }
  auto passwd = renderFTPPasswd(*live);
  if (!passwd) return passwd.error();
  sys::ChangeResult w = sys::WriteFileIfChanged(paths::At(kFTPUserFile), passwd->text, 0600);
  if (w.err) return w.err;
  changed = changed || w.changed;
  w = sys::WriteFileIfChanged(paths::At(kFTPGroupFile), renderFTPGroup(passwd->users), 0600);
  if (w.err) return w.err;
  changed = changed || w.changed;
  ftpConfValues v;
  v.Hostname = node.Hostname;
  v.MasqueradeIP = node.IPv4;
  if (cert) {
    v.TLS = true;
    v.CertFile = cert->certFile;
    v.ChainFile = cert->chainFile;
    v.KeyFile = cert->keyFile;
    v.CertEC = cert->ec;
  }
  w = sys::RenderToFile("proftpd/proftpd.conf.tmpl", paths::At(kFTPConf), v, 0644);
  if (w.err) return w.err;
  changed = changed || w.changed;

  if (!cert) {
    if (sys::UnitExists(kFTPService)) (void)sys::DisableNow({std::string(kFTPService)});
    ctx.Warnf("warning: no certificate for %s — the FTPS daemon stays stopped (kelvctl ssl issue %s)", node.Hostname,
              node.Hostname);
    return nullptr;
  }
  sys::Args stopped;
  if (base::Error err = sys::Enable({std::string(kFTPService)}, &stopped)) return err;
  if (changed || !stopped.empty()) {
    if (base::Error err = sys::RunQ("systemctl", {"restart", std::string(kFTPService)}))
      return base::Errorf("restarting %s: %w", std::string(kFTPService), err);
    ctx.Logf("ftp: %d login(s) rendered, proftpd restarted", int64_t(live->size()));
  }
  ensureFTPSliceMover(ctx);
  return nullptr;
}

namespace {
base::Error ftpStep(lifecycle::ReconcileInput& in) { return reconcileFTP(in.ctx, in.node); }
}  // namespace

void registerFTPSteps() { lifecycle::SetStep(lifecycle::Step::FTP, ftpStep); }

}  // namespace kelvra::account
