// Each mail domain's webmail: the node's default client, the other one, an
// outside webmail at an https address of its own (no single sign-on), or
// none. The choice lives in the domain record's `webmail` section;
// webmail.domains shows it for every domain whose mail this node delivers,
// webmail.domain.set changes it (administrators only).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::webapps {

struct WebmailDomainView {
  std::string Domain;
  std::string Choice;    // as stored; empty is the default
  std::string Provider;  // the client the domain is served
  std::string URL;       // the outside address, for "external"
  std::string Host;
  bool SSO = false;
};
KV_RECORD(WebmailDomainView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Choice, R"(json:"choice,omitempty")"),
          KV_FIELD(Provider, R"(json:"provider,omitempty")"), KV_FIELD(URL, R"(json:"url,omitempty")"),
          KV_FIELD(Host, R"(json:"host,omitempty")"), KV_FIELD(SSO, R"(json:"sso")"));

struct WebmailDomainList {
  std::vector<WebmailDomainView> Domains;
  std::string Text() const;
};
KV_LIST_RECORD(WebmailDomainList, Domains)

struct WebmailDomainsParams {};
KV_RECORD(WebmailDomainsParams);

struct WebmailDomainParams {
  std::string Domain, Provider, URL;
};
KV_RECORD(WebmailDomainParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"The mail domain")"),
          KV_FIELD(Provider, R"(json:"provider" arg:"2" default:"" enum:"default,snappymail,roundcube,external,off" doc:"Which webmail this domain is served")"),
          KV_FIELD(URL, R"(json:"url" cli:"url" default:"" doc:"Address of the external client, with --provider external")"));

WebmailDomainView webmailDomainView(const state::NodeState& node, const state::Domain& domain);
// Nil for an https address with a host name and nothing a link cannot
// carry; else the invalid_parameter failure on "url" that says why.
base::Error validateWebmailURL(const std::string& url);

base::Result<WebmailDomainList> webmailDomains(opreg::Ctx& ctx, const WebmailDomainsParams& p);
base::Result<WebmailDomainView> webmailDomainSet(opreg::Ctx& ctx, const WebmailDomainParams& p);

}  // namespace kelvra::webapps
