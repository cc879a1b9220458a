/*
 * Keeps a migration's source credentials encrypted on disk and manages their life from sealing to
 * expiry. A seal turns them into JSON for a SealedStore, whose key liveAEAD derives from the
 * node's master key; an open goes the same way back and then fills in the members that live in
 * memory. The path helpers check nothing, so sealing, opening, wiping and hasCredentials validate
 * the id before using a path built from it. requireLiveCredentials sits on top and wipes expired
 * credentials instead of opening them.
 */
#include "livemig/vault.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/tables.hpp"
#include "sys/seal.hpp"
#include "sys/sealed_store.hpp"

namespace kelvra::livemig {

namespace {

// The derivation label: the same on every node, so a node's sealed files
// open wherever its master key goes.
constexpr std::string_view kInfo = "kelvra live-migration source credentials";
// 336 hours are 14 days.
constexpr int64_t kDefaultKeep = 336 * base::Duration::Hour;

std::string addAgain(std::string_view id, std::string_view account) {
  return base::Sprintf("Add them again with `kelvctl migrate source add %s --id %s` and the credentials as JSON on "
                       "standard input",
                       account.empty() ? std::string_view("<account>") : account, id);
}

// Without an account from the caller, the record is asked for it. A record that cannot be loaded
// is no error here: the name stays empty and addAgain prints its <account> placeholder.
base::Error noCredentials(std::string_view id, std::string_view account) {
  std::string who(account);
  if (who.empty()) {
    if (auto m = LoadLiveMigration(id)) who = m->Account;
  }
  return opreg::Fail("no_credentials", "id",
                     base::Sprintf("live migration %s has no credentials on this node — they were wiped, expired, or "
                                   "never given. %s",
                                   id, addAgain(id, who)));
}

// The sealed file of migration `id`; `account` only words a missing file.
sys::SealedStore vault(std::string_view id, std::string_view account) {
  // The missing callback captures its own copy of the account, since a captured view could outlive
  // the text it points at. liveAEAD is handed over as a function, so the key is derived when the
  // store asks for it and with the create flag it chooses.
  return sys::SealedStore(liveAEAD, {
      .missing = [account = std::string(account)](std::string_view id) { return noCredentials(id, account); },
      .corrupt = [](std::string_view id) {
        return opreg::Fail("bad_credentials", "id", base::Sprintf("the credentials of %s are corrupt", id));
      },
      .undecryptable = [](std::string_view id) {
        return opreg::Fail("bad_credentials", "id",
                           base::Sprintf("the credentials of %s could not be decrypted (wrong or replaced %s)", id,
                                         liveMasterKeyPath()));
      },
  });
}

}  // namespace

// A login present in the new record replaces the stored one whole and an absent one is kept, so a
// merge can add or replace but not remove. Minted secrets, runID and sshKeyPath are left alone.
void liveCredentials::merge(const liveCredentials& in) {
  if (in.SSH) SSH = in.SSH;
  if (in.FTP) FTP = in.FTP;
  if (in.MySQL) MySQL = in.MySQL;
  for (const auto& entry : in.IMAP) {
    bool replaced = false;
    for (auto& stored : IMAP) {
      if (base::ascii::EqualFold(stored.Dest, entry.Dest)) {
        stored = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) IMAP.push_back(entry);
  }
}

void liveCredentials::mint(std::string secret) {
  // 1234567 is dropped and 12345678 is kept.
  if (secret.size() < 8) return;
  minted.add(std::move(secret));
}

// Lets code that may have no credentials at hand call this without a check; with null the secret
// is dropped.
void mint(liveCredentials* c, std::string secret) {
  if (c) c->mint(std::move(secret));
}

std::vector<std::string> mintedSecrets(const liveCredentials* c) {
  if (!c) return {};
  return c->mintedSecrets();
}

std::string liveCredentialsPath(std::string_view id) { return LiveMigrationDir(id) + "/credentials.enc"; }
std::string liveKeyFile(std::string_view id) { return LiveMigrationDir(id) + "/id_ed25519"; }
std::string liveMasterKeyPath() { return paths::Secrets() + "/live-migration.key"; }

// An invalid id such as ../x gives false before a path is built from it, so nothing outside the
// migration directories is looked at.
bool hasCredentials(std::string_view id) {
  if (!state::validRunID(id)) return false;
  struct stat st;
  return ::stat(liveCredentialsPath(id).c_str(), &st) == 0;
}

// SealKeyFile returns a function of the create flag, which is called at once; the lambda only
// words the failure for a missing key file.
base::Result<std::string> liveMasterKey(bool create) {
  return sys::SealKeyFile(liveMasterKeyPath(), [] {
    return opreg::Fail("no_credentials", "id",
                       base::Sprintf("this node has no migration credential key yet (%s is missing), so there is "
                                     "nothing sealed to open",
                                     liveMasterKeyPath()));
  })(create);
}

base::Result<std::string> liveAEAD(bool create) {
  auto master = liveMasterKey(create);
  if (!master) return master;
  // Sized before the derivation, which writes exactly key.size() bytes into it.
  std::string key(sys::kSealKey, '\0');
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go already; freeing null
  // does nothing, which covers a failed fetch.
  EVP_KDF_free(kdf);
  if (!kctx) return base::Fail(base::New("live migration credentials: HKDF is not available"));
  // The parameter constructors take writable pointers, hence the local copies of the digest name
  // and the label, which must live until the derive call. The length 0 makes OpenSSL measure the
  // string itself. No salt is passed, so one master key gives the same derived key on each call,
  // as opening older files requires.
  char digest[] = "SHA256";
  std::string info(kInfo);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, master->data(), master->size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(key.data()), key.size(), params);
  // Released before the result is looked at, so both ways out free it.
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return base::Fail(base::New("live migration credentials: key derivation failed"));
  return key;
}

base::Result<void> sealCredentials(std::string_view id, const liveCredentials& c) {
  if (auto ok = state::validRunID(id); !ok) return ok;
  return vault(id, {}).Seal(liveCredentialsPath(id), id, base::ToJSON(c));
}

base::Result<liveCredentials> openCredentials(std::string_view id, std::string_view account) {
  if (auto ok = state::validRunID(id); !ok) return base::Fail(ok.error());
  auto plain = vault(id, account).Open(liveCredentialsPath(id), id, id);
  if (!plain) return base::Fail(plain.error());
  liveCredentials c;
  if (auto r = base::UnmarshalJSON(*plain, c); !r) return base::Fail(r.error());
  // Neither member is part of the sealed JSON, so both are set from the id on each open.
  c.runID = std::string(id);
  c.sshKeyPath = liveKeyFile(id);
  return c;
}

base::Result<void> wipeCredentials(std::string_view id) {
  if (auto ok = state::validRunID(id); !ok) return ok;
  // If the sealed file cannot be removed, the error returns before the private key is touched. A
  // key that is already gone passes, so a wipe can be repeated. The .pub file beside it stays.
  if (auto r = vault(id, {}).Remove(liveCredentialsPath(id)); !r) return r;
  const std::string key = liveKeyFile(id);
  if (::unlink(key.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", key, errno));
  return base::Ok();
}

void stampExpiry(LiveMigration& m, base::Duration d) {
  if (d.ns <= 0) d = base::Duration(kDefaultKeep);
  m.ExpiresAt = liveStamp(base::Time::Now().Add(d));
  // A new period means there are credentials again, so the mark of an earlier wipe must not stand.
  m.WipedAt.clear();
}

base::Result<liveCredentials> requireLiveCredentials(const opreg::Ctx* ctx, LiveMigration& m) {
  const base::Time now = base::Time::Now();
  // An empty or unreadable ExpiresAt does not count as expired, so such credentials are simply
  // opened.
  if (!m.CredentialsExpired(now)) return openCredentials(m.ID, m.Account);
  if (auto w = wipeCredentials(m.ID); !w) return base::Fail(w.error());
  m.WipedAt = liveStamp(now);
  // The stored record gets WipedAt and nothing else from m, so unsaved edits in the caller's copy
  // do not slip in and changes saved by others survive.
  auto saved = changeLiveMigration(m.ID, [&](LiveMigration& stored) -> base::Result<void> {
    stored.WipedAt = m.WipedAt;
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  opreg::Warnf(ctx, "warning: the credentials of %s expired at %s and have been wiped", m.ID, m.ExpiresAt);
  return base::Fail(opreg::Fail("credentials_expired", "id",
                                base::Sprintf("the credentials of %s expired at %s and were wiped. %s", m.ID,
                                              m.ExpiresAt, addAgain(m.ID, m.Account))));
}

}  // namespace kelvra::livemig
