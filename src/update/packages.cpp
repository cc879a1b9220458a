#include "update/packages.hpp"

#include "base/ascii.hpp"
#include "sys/run.hpp"

namespace kelvra::update {

namespace {

// "<status>|<version>" of one package, or empty.
std::string query(std::string_view package) {
  sys::Captured c = sys::Output("dpkg-query", {"-W", "-f=${db:Status-Status}|${Version}", std::string(package)});
  if (c.err) return "";
  return c.text;
}

}  // namespace

std::string installedPackageVersion(std::string_view package) {
  std::string q = query(package);
  if (!q.starts_with("installed|")) return "";
  return std::string(base::ascii::TrimSpace(std::string_view(q).substr(10)));
}

bool packageInstalled(std::string_view package) { return query(package).starts_with("installed|"); }

}  // namespace kelvra::update
