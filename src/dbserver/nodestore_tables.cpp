/*
 * Two fixed lists describe the mail and DNS tables as plain data, so a copy or count can loop over
 * them instead of naming tables itself. Each list is built on the first call and shared by
 * reference afterwards, so callers read it and never own it.
 */
#include "dbserver/nodestore_tables.hpp"

namespace kelvra::dbserver {

// Tables with an id name it as Serial because rows copied with explicit ids do not advance a
// PostgreSQL sequence: after copying ids up to 40, the next insert must get 41, not collide with
// an existing row.
const std::vector<storeTableSpec>& mailStoreTables() {
  static const std::vector<storeTableSpec> tables = {
      {"domains", {"domain", "account", "active"}, {}, ""},
      {"mailboxes",
       {"email", "local_part", "domain", "account", "password", "home", "uid", "gid", "quota_bytes", "active",
        "spam_enabled", "spam_threshold", "spam_action"},
       {},
       ""},
      {"aliases", {"id", "source", "destination", "domain", "account", "kind", "active"}, {}, "id"},
      {"alias_domains", {"alias", "domain", "account", "active"}, {}, ""},
      {"autoresponders",
       {"email", "domain", "account", "subject", "message", "starts", "ends", "interval_days", "active"},
       {"starts", "ends"},
       ""},
      {"sender_rules", {"id", "email", "domain", "account", "kind", "pattern"}, {}, "id"},
      {"mailinglists",
       {"address", "local_part", "domain", "account", "description", "policy", "prefix", "moderators", "digest",
        "digest_interval", "active"},
       {},
       ""},
      {"sso_master_users", {"master_user", "email", "account", "password", "expires_at"}, {}, ""},
  };
  return tables;
}

// The domains table comes first because domain_id in records, comments, domainmetadata and
// cryptokeys refers to its id.
const std::vector<storeTableSpec>& dnsStoreTables() {
  // Listing a column as nullable merges two values: a records.content that was truly empty text
  // arrives as NULL.
  static const std::vector<storeTableSpec> tables = {
      {"domains",
       {"id", "name", "master", "last_check", "type", "notified_serial", "account", "options", "catalog"},
       {"master", "last_check", "notified_serial", "account", "options", "catalog"},
       "id"},
      {"records",
       {"id", "domain_id", "name", "type", "content", "ttl", "prio", "disabled", "ordername", "auth"},
       {"domain_id", "name", "type", "content", "ttl", "prio", "ordername"},
       "id"},
      {"supermasters", {"ip", "nameserver", "account"}, {}, ""},
      {"comments", {"id", "domain_id", "name", "type", "modified_at", "account", "comment"}, {"account"}, "id"},
      {"domainmetadata", {"id", "domain_id", "kind", "content"}, {"domain_id", "kind", "content"}, "id"},
      {"cryptokeys",
       {"id", "domain_id", "flags", "active", "published", "content"},
       {"domain_id", "active", "published", "content"},
       "id"},
      {"tsigkeys", {"id", "name", "algorithm", "secret"}, {"name", "algorithm", "secret"}, "id"},
  };
  return tables;
}

}  // namespace kelvra::dbserver
