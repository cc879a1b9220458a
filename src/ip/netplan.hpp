// The node's extra addresses as a netplan file of its own, which only adds
// addresses to interfaces: netplan merges the addresses lists of all its
// files, so what the installer configured stays as it is.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/node.hpp"

namespace kelvra::ip {

inline constexpr std::string_view kNetplanTemplate = "netplan/kelvra-ips.yaml.tmpl";

// One interface of the file and its "address/prefix" texts.
struct netplanIface {
  std::string Name;
  std::vector<std::string> Addresses;
};
KV_RECORD(netplanIface, KV_FIELD(Name, ""), KV_FIELD(Addresses, ""));

struct netplanData {
  std::vector<netplanIface> Interfaces;
};
KV_RECORD(netplanData, KV_FIELD(Interfaces, ""));

// The file of the node's addresses that are not management addresses; empty
// when there is none. Interfaces sorted by name, addresses as plain strings.
base::Result<std::string> renderNetplan(const state::NodeState& node);

}  // namespace kelvra::ip
