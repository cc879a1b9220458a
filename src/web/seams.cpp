/*
 * Maps a provider name to the servers it uses, an unknown name to none, and holds the single slot
 * table.
 */
#include "web/seams.hpp"

namespace kelvra::web {

Sides sidesOf(std::string_view provider) {
  Sides s;
  s.nginx = provider == "nginx" || provider == "nginx_apache";
  s.apache = provider == "apache" || provider == "nginx_apache";
  s.hybrid = provider == "nginx_apache";
  s.litespeed = provider == "litespeed";
  return s;
}

Seams& Hooks() {
  static Seams seams;
  return seams;
}

}  // namespace kelvra::web
