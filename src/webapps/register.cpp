/*
 * Connects the web applications to account removal and to the node store by filling in function
 * slots those modules provide.
 */
#include "webapps/register.hpp"

#include "account/removal.hpp"
#include "dbserver/nodestore_migrate.hpp"
#include "webapps/converge.hpp"
#include "webapps/pma.hpp"
#include "webapps/roundcube_store.hpp"
#include "webapps/sso.hpp"

namespace kelvra::webapps {

void registerAccountHooks() { account::removalSteps().Webapps = &webappsDropAccount; }

void registerStoreHooks() {
  dbserver::NodeStoreSchemaHooks& hooks = dbserver::nodeStoreHooks();
  // The webmail's directory is looked up when the hook runs, not at registration.
  hooks.WebmailMigrate = [](opreg::Ctx& ctx) { return roundcubeStoreMigrate(ctx, webmailDir("roundcube")); };
  hooks.WebmailCopy = [](const opreg::Ctx&, const std::string& to) { return roundcubeStoreCopy(to); };
  hooks.WebmailRestore = roundcubeStoreRestore;
}

}  // namespace kelvra::webapps
