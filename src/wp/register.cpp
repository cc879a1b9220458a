#include "wp/register.hpp"

#include "opreg/registry.hpp"
#include "wp/ops.hpp"

namespace kelvra::wp {

void registerWordPress() {
  opreg::Register<WPListParams, WPList>({.Name = "wp.list",
                                         .Summary = "List WordPress installations",
                                         .Method = "GET",
                                         .Path = "/v1/wordpress",
                                         .CLI = "wp list"},
                                        wpList);
}

void registerWPInstall() {
  opreg::Register<WPInstallParams, WPInstallResult>({.Name = "wp.install",
                                                     .Summary = "Install and provision WordPress on a domain",
                                                     .Method = "POST",
                                                     .Path = "/v1/wordpress",
                                                     .CLI = "wp install",
                                                     .Mutates = true,
                                                     .Billable = true,
                                                     .ReturnsSecret = true},
                                                    wpInstall);
}

}  // namespace kelvra::wp
