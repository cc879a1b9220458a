/*
 * Works out which optional extensions the node knows and which a policy allows by default, by
 * matching a constant table against what the installed builds report. The defaults come from the
 * table alone; a second step keeps those that the fpm or lsphp builds also offer. That match is a
 * binary search, so it relies on the builds' names being lower case and sorted, which the set in
 * PHPBuildExtensionsAll provides.
 */
#include "state/php_extensions.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "state/php.hpp"

namespace kelvra::state {

namespace {

// The three flags are Default, Zend and OnRequest, in that order. Names must stay lower case,
// since DefaultPHPExtensions looks them up by exact spelling among lower-cased build names; a
// capital would drop the row from the result.
const PHPExtension kCatalogue[] = {
    {"opcache", "keeps compiled PHP in memory instead of recompiling every request", true, true, false},
    {"redis", "talks to a Redis server, for an object cache or shared sessions", true, false, false},
    {"memcached", "talks to a memcached server, for an object cache or shared sessions", true, false, false},
    {"apcu", "a cache inside the interpreter itself, for one machine", true, false, false},
    {"igbinary", "a compact format the redis and memcached caches can store in", true, false, false},
    {"msgpack", "the MessagePack format, an alternative to igbinary", true, false, false},
    {"imagick", "image processing through ImageMagick: thumbnails, conversion, watermarks", true, false, false},
    {"mongodb", "the driver for a MongoDB database", true, false, false},
    {"ldap", "looking up and authenticating people against a directory server", true, false, false},
    {"imap", "reading mailboxes over IMAP or POP3 from inside a website", true, false, false},
    {"gmp", "arithmetic on very large numbers, which cryptography and licensing code use", true, false, false},
    {"tidy", "cleaning up and checking HTML", true, false, false},
    {"yaml", "reading and writing YAML configuration", true, false, false},
    {"xdebug",
     "a step debugger and profiler for developers — it makes every request several times slower, so it is allowed "
     "per account rather than by default",
     false, true, true},
};

using base::ascii::ToLower;

}  // namespace

std::span<const PHPExtension> PHPExtensionCatalogue() { return kCatalogue; }

bool PHPExtensionIsZend(std::string_view name) {
  for (const PHPExtension& e : kCatalogue)
    if (base::ascii::EqualFold(e.Name, name)) return e.Zend;
  // Reached only for a name that matches no row, so a row's flag wins over its spelling: "xdebug"
  // is true by its flag, "Zend_Foo" by its prefix.
  return ToLower(base::ascii::TrimSpace(name)).starts_with("zend");
}

std::vector<std::string> CatalogueDefaultExtensions() {
  std::vector<std::string> out;
  for (const PHPExtension& e : kCatalogue)
    if (e.Default) out.push_back(e.Name);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> PHPBuildExtensionsAll() {
  std::set<std::string> all;
  for (const char* sapi : {"fpm", "lsphp"})
    for (const auto& [key, build] : PHPRegistryFor(sapi))
      for (const std::string& name : PHPBuildExtensions(build)) all.insert(ToLower(name));
  return {all.begin(), all.end()};
}

std::vector<std::string> DefaultPHPExtensions() {
  std::vector<std::string> defaults = CatalogueDefaultExtensions();
  std::vector<std::string> offered = PHPBuildExtensionsAll();
  // An empty list is taken as nothing known, not as nothing offered; matching against it would
  // leave no extensions at all.
  if (offered.empty()) return defaults;
  std::vector<std::string> out;
  for (const std::string& name : defaults)
    if (std::binary_search(offered.begin(), offered.end(), name)) out.push_back(name);
  return out;
}

}  // namespace kelvra::state
