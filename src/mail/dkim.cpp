#include "mail/dkim.hpp"

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"

namespace kelvra::mail {

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Error dkimEnsure(const std::string& domain) {
  const std::string dir = paths::At(std::string(kDKIMDir) + "/" + domain);
  const std::string key = dir + "/" + kDKIMSelector + ".key";
  const std::string record = dir + "/" + kDKIMSelector + ".txt";
  if (exists(key) && exists(record)) return nullptr;
  if (base::Error err = base::MkdirAll(dir, 0750)) return err;
  sys::Captured out = sys::Output("rspamadm", {"dkim_keygen", "-d", domain, "-s", kDKIMSelector, "-b", "2048", "-k", key});
  if (out.err) return base::Errorf("generating DKIM key for %s: %w", domain, out.err);
  if (sys::ChangeResult w = sys::WriteFileIfChanged(record, out.text + "\n", 0644); w.err) return w.err;
  if (base::Error err = sys::RunQ("chown", {"-R", "root:_rspamd", dir})) return err;
  return sys::RunQ("chmod", {"640", key});
}

}  // namespace kelvra::mail
