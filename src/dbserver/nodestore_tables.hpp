// The panel's own tables in the node store: what the migration copies
// between the customer engine and the node store, and what the major upgrade
// counts before and after its move.
#pragma once

#include <string>
#include <vector>

namespace kelvra::dbserver {

// One table to copy: the same name and columns in both engines.
struct storeTableSpec {
  std::string Table;
  std::vector<std::string> Columns;   // read and written in this order
  std::vector<std::string> Nullable;  // NULL reads as empty text; empty text is written as NULL
  std::string Serial;                 // the column whose sequence follows the copied maximum, or empty
};

// kelvra_mail's tables, in copy order.
const std::vector<storeTableSpec>& mailStoreTables();
// kelvra_dns's tables (PowerDNS's generic SQL schema), in copy order.
const std::vector<storeTableSpec>& dnsStoreTables();

}  // namespace kelvra::dbserver
