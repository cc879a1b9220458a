#include "base/paths.hpp"

#include "base/paths_testing.hpp"
#include "base/shared_dirs.hpp"

namespace kelvra::paths {

namespace {
std::string& root() {
  static std::string r;
  return r;
}
}  // namespace

const std::string& Root() { return root(); }
void SetRootForTesting(std::string r) {
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  root() = std::move(r);
}

std::string At(std::string_view absolute) {
  std::string out = root();
  out.append(absolute);
  return out;
}

std::string Etc() { return At("/etc/kelvra"); }
std::string VarLib() { return At("/var/lib/kelvra"); }
std::string Run() { return At("/run/kelvra"); }
std::string Tasks() { return At("/var/lib/kelvra/tasks"); }
std::string TemplatesCustom() { return At("/etc/kelvra/templates/custom"); }
std::string Secrets() { return At("/etc/kelvra/secrets"); }
std::string AgentDir() { return At("/etc/kelvra/agent"); }

unsigned SharedDirMode(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  for (const std::string& shared : {VarLib(), Run()})
    if (dir == shared) return 0755;
  return 0;
}

}  // namespace kelvra::paths
