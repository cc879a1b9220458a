#include "livemig/conn.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "livemig/vault.hpp"
#include "state/tables.hpp"
#include "sys/run.hpp"

namespace kelvra::livemig {

namespace {
constexpr base::Duration kKeygenLimit(30 * base::Duration::Second);
}

base::Result<liveKeys> liveKeypair(const LiveMigration& m) {
  if (auto ok = state::validRunID(m.ID); !ok) return base::Fail(ok.error());
  const std::string priv = liveKeyFile(m.ID);
  const std::string pub = priv + ".pub";
  auto text = base::ReadFile(pub);
  struct stat st;
  if (text && ::stat(priv.c_str(), &st) == 0)
    return liveKeys{priv, std::string(base::ascii::TrimSpace(*text))};
  auto made = [&]() -> base::Error {
    if (base::Error e = base::MkdirAll(LiveMigrationDir(m.ID), 0700)) return e;
    ::unlink(priv.c_str());
    ::unlink(pub.c_str());
    return sys::RunTimeout(kKeygenLimit, "ssh-keygen",
                           {"-q", "-t", "ed25519", "-N", "", "-C", "kelvra-migration " + m.ID, "-f", priv});
  }();
  if (made) return base::Fail(base::Errorf("generating this migration's keypair: %w", made));
  text = base::ReadFile(pub);
  if (!text) return base::Fail(base::Errorf("generating this migration's keypair: %w", text.error()));
  return liveKeys{priv, std::string(base::ascii::TrimSpace(*text))};
}

std::string keyFingerprint(const std::string& pubPath) {
  sys::Captured out = sys::Output("ssh-keygen", {"-lf", pubPath});
  if (out.err) return "";
  std::string_view rest = out.text;
  for (int word = 0; word < 2; word++) {
    while (!rest.empty() && base::ascii::IsSpace(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !base::ascii::IsSpace(rest[end])) end++;
    if (word == 1) return std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return "";
}

}  // namespace kelvra::livemig
