#include "webapps/served.hpp"

#include "state/php.hpp"

namespace kelvra::webapps {

namespace {

constexpr int64_t kMaxUploadMB = 128;

}  // namespace

std::vector<webappSite> webappsSites(const state::NodeState&, const std::vector<state::Domain>&,
                                     const AccountTable&) {
  return {};
}

base::Result<webappsVhostValues> webappsVhostData(const state::NodeState& node,
                                                  const std::vector<state::Domain>& websites,
                                                  const AccountTable& accounts) {
  webappsVhostValues v;
  v.Sites = webappsSites(node, websites, accounts);
  v.PHPMyAdmin = node.PHPMyAdminEnabled();
  phpPool pool = webappsPool(node);
  v.PHPSocket = state::PHPSocketFor(pool.Name, pool.Ver);
  v.LogDir = "/var/log/kelvra";
  v.ACMEWebroot = "/var/lib/kelvra/acme";
  v.MaxUploadMB = kMaxUploadMB;
  v.MaxUploadBytes = kMaxUploadMB * 1024 * 1024;
  v.AppsDir = "/srv/kelvra/webapps/apps";
  v.PrivateRe = "(data|logs|config|temp|snappymail/v/[0-9.]+/app)";
  return v;
}

phpPool webappsPool(const state::NodeState& node) {
  phpPool p;
  p.Name = p.Account = "kelvra-webapps";
  p.Ver = node.WebappsPHP();
  p.Settings = {
      {"memory_limit", "512M"},
      {"session.gc_maxlifetime", "86400"},
      {"upload_max_filesize", "128M"},
      {"post_max_size", "128M"},
      {"session.save_path", "/var/lib/kelvra/webapps/sessions"},
      {"open_basedir",
       "/srv/kelvra/webapps:/var/lib/kelvra/webapps:/var/log/kelvra/webapps:/tmp:/usr/share/php:/run/mysqld"},
  };
  return p;
}

}  // namespace kelvra::webapps
