// Converging the shared web applications: their system user, directory
// tree, release trees from the application mirror, configuration, the
// phpMyAdmin link, the sign-on endpoints and the recorded versions. The
// node-wide reconcile runs it on web nodes right before the web servers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::webapps {

inline constexpr std::string_view kWebappsUser = "kelvra-webapps";
inline constexpr std::string_view kRoundcubeVersion = "1.7.2";
inline constexpr std::string_view kSnappyMailVersion = "2.38.2";
inline constexpr std::string_view kPHPMyAdminVersion = "5.2.3";

// The owner (user:group) chown gives the applications' files and logs.
inline std::string webappsOwner() { return std::string(kWebappsUser) + ":" + std::string(kWebappsUser); }

// The release directories and document roots (machine paths).
std::string webmailDir(std::string_view webmail);
std::string webmailDocroot(std::string_view webmail);
std::string pmaDir();

// The steps the sign-on issue fills: configuring the installed applications
// and rendering the sign-on endpoints. Until then they succeed.
struct ConfigureHooks {
  base::Error (*configureWebmail)(opreg::Ctx& ctx, const state::NodeState& node, std::string_view webmail) = nullptr;
  base::Error (*configurePMA)(opreg::Ctx& ctx, const state::NodeState& node) = nullptr;
  base::Error (*renderSignonEndpoints)(opreg::Ctx& ctx, const state::NodeState& node) = nullptr;
};
ConfigureHooks& configureHooks();

base::Error reconcileWebapps(opreg::Ctx& ctx, state::NodeState& node);

base::Error installWebappRelease(opreg::Ctx& ctx, std::string_view name, std::string_view version,
                                 const std::string& dest);
base::Error installWebmail(opreg::Ctx& ctx, std::string_view webmail);
base::Error installPMA(opreg::Ctx& ctx);
// Points `link` at `target` unless it already does.
base::Error symlink(const std::string& target, const std::string& link);
base::Error ensureWebappsUser();
// The command-line PHP that runs the applications' setup scripts, or "".
std::string webappsPHPBinary(const state::NodeState& node);

// Puts reconcileWebapps into the node-wide reconcile.
void registerWebappsReconcile();

}  // namespace kelvra::webapps
