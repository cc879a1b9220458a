#include "ip/register.hpp"

#include "ip/accounts.hpp"
#include "opreg/registry.hpp"

namespace kelvra::ip {

void registerIPAccounts() {
  opreg::Register<IPAccountShowParams, IPAccountList>(
      {.Name = "ip.account.show", .Summary = "Show which address an account's sites and mail default to",
       .Method = "GET", .Path = "/v1/accounts/{account}/ip", .CLI = "ip account show", .Aliases = {"ip account list"}},
      ipAccountShow);
  opreg::Register<IPAccountSetParams, IPAccountBinding>(
      {.Name = "ip.account.set", .Summary = "Give an account a default address for all its sites and mail",
       .Method = "PUT", .Path = "/v1/accounts/{account}/ip", .CLI = "ip account set", .Mutates = true},
      ipAccountSet);
  opreg::Register<IPAccountClearParams, IPAccountBinding>(
      {.Name = "ip.account.clear", .Summary = "Put an account back on the address it inherits", .Method = "DELETE",
       .Path = "/v1/accounts/{account}/ip", .CLI = "ip account clear", .Mutates = true},
      ipAccountClear);
}

}  // namespace kelvra::ip
