/*
 * Makes a domain's DKIM key pair on disk and hands its DNS record back as a name and a value.
 * dkimEnsure leaves the two files; dkimRecord reads the text one, and dkimPublic passes that
 * through dkimRecordValue. Reading creates nothing, so dkimEnsure has to succeed first.
 */
#include "mail/dkim.hpp"

#include <sys/stat.h>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "mail/tools.hpp"
#include "state/store.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"

namespace kelvra::mail {

std::string dkimDir(std::string_view domain) { return paths::At("/etc/kelvra/dkim/" + std::string(domain)); }

base::Error dkimEnsure(std::string_view domain) {
  // The name becomes part of a path, so a refused one returns before any file is touched.
  if (auto ok = state::CheckName("domain", domain); !ok) return ok.error();
  std::string dir = dkimDir(domain);
  std::string key = dir + "/kelvra.key", txt = dir + "/kelvra.txt";
  // One file alone does not count as a pair: the generator then runs again.
  if (pathExists(key) && pathExists(txt)) return {};
  if (base::Error err = base::MkdirAll(dir, 0750)) return err;
  auto record = rspamadmDKIMKeygen(domain, kDKIMSelector, 2048, key);
  if (!record) return base::Errorf("generating DKIM key for %s: %w", domain, record.error());
  if (auto w = sys::WriteFileIfChanged(txt, *record + "\n", 0644); w.err) return w.err;
  // The directory is 0750, so it needs Rspamd's group as much as the files do, hence -R.
  if (base::Error err = sys::RunQ("chown", {"-R", "root:_rspamd", dir})) return err;
  return sys::RunQ("chmod", {"640", key});
}

base::Result<std::string> dkimRecord(std::string_view domain) {
  auto fail = [&] {
    return base::Fail(
        base::Errorf("no DKIM key for %s — enable mail for it first (kelvctl mail enable %s)", domain, domain));
  };
  // A refused name gives the same error as a missing record.
  if (!state::CheckName("domain", domain)) return fail();
  auto text = base::ReadFile(dkimDir(domain) + "/kelvra.txt");
  if (!text) return fail();
  return std::string(base::ascii::TrimSpace(*text));
}

// Pieces join with nothing between them: ("v=DKIM1; " "p=AB") gives v=DKIM1; p=AB.
std::string dkimRecordValue(std::string_view record) {
  std::string value;
  size_t pos = 0;
  while (true) {
    size_t open = record.find('"', pos);
    if (open == std::string_view::npos) break;
    size_t close = record.find('"', open + 1);
    if (close == std::string_view::npos) break;
    value += record.substr(open + 1, close - open - 1);
    pos = close + 1;
  }
  return value;
}

base::Result<DKIMPublic> dkimPublic(std::string_view domain) {
  auto record = dkimRecord(domain);
  if (!record) return base::Fail(record.error());
  std::string value = dkimRecordValue(*record);
  // Empty when the text holds no complete pair of quotes.
  if (value.empty()) return base::Fail(base::Errorf("could not parse the DKIM record for %s", domain));
  return DKIMPublic{"kelvra._domainkey." + std::string(domain), value};
}

}  // namespace kelvra::mail
