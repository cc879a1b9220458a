// The provider-neutral firewall model: what the node wants (Desired), what a
// provider reads back (Live), what a provider can carry (Caps), the fail2ban
// watch model, and the pure helpers every firewall caller shares: address
// parsing and splitting by family, lifetimes, and stable orderings.
//
// The records live in memory only; the node record's `firewall` section is
// the stored form of the wishes. The resolved protections and the watch model
// are the state store's own types. Nothing here touches the machine, and
// nothing holds a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/firewall.hpp"
#include "textfmt/text.hpp"

namespace kelvra::firewall {

using Protections = state::Protections;
using Watch = state::Watch;
using Jail = state::Jail;

// One permanent allow or deny entry.
struct Entry {
  std::string Address;  // an IP address or a CIDR range, as written
  std::string Comment;
};
KV_RECORD(Entry, KV_FIELD(Address, ""), KV_FIELD(Comment, ""));

// One entry with a lifetime.
struct Temp {
  std::string Address;  // one address, never a range
  bool Deny = false;
  int64_t Seconds = 0;  // requested lifetime, or the time left when read back
  std::string Comment;  // "fail2ban:<jail>" for a fail2ban ban
};
KV_RECORD(Temp, KV_FIELD(Address, ""), KV_FIELD(Deny, ""), KV_FIELD(Seconds, ""), KV_FIELD(Comment, ""));

// One blocked country and the files holding its ranges.
struct Country {
  std::string Code;  // lower case, as stored
  std::string Include4;
  std::string Include6;
};
KV_RECORD(Country, KV_FIELD(Code, ""), KV_FIELD(Include4, ""), KV_FIELD(Include6, ""));

// A loopback address that only the listed local users may connect to.
struct LocalDoor {
  std::string Address;
  std::vector<int64_t> UIDs;
  std::string Comment;

  // The ids in decimal joined by ", "; empty without ids.
  std::string UIDSet() const;
};
KV_RECORD(LocalDoor, KV_FIELD(Address, ""), KV_FIELD(UIDs, ""), KV_FIELD(Comment, ""));

// One opening in the input direction.
struct Port {
  std::string Comment;
  std::string Proto;  // "tcp" or "udp"
  std::string Spec;   // 22, 49152-50000 or "80, 443"
  std::vector<std::string> From;  // empty: everyone
};
KV_RECORD(Port, KV_FIELD(Comment, ""), KV_FIELD(Proto, ""), KV_FIELD(Spec, ""), KV_FIELD(From, ""));

// The firewall the node wants.
struct Desired {
  std::vector<std::string> Roles;
  std::vector<Port> Ports;
  std::vector<Entry> Allow;
  std::vector<Entry> Deny;
  std::vector<firewall::Temp> Temp;  // empty in a model built from the node record
  firewall::Protections Protections;
  std::vector<Country> Countries;
  std::vector<LocalDoor> LocalDoors;
  // Addresses and ranges the node must hear from (the panel, the listed
  // sources of every port, database and DNS peers, relay clients): no
  // automatic ban ever takes them.
  std::vector<std::string> Peers;
  // Whether the kernel takes a TCP connection up mid-stream
  // (net.netfilter.nf_conntrack_tcp_loose not 0); the provider reads it at
  // apply, and the meters' form follows it. Not part of the stored model.
  bool TCPLoose = true;
};
KV_RECORD(Desired, KV_FIELD(Roles, ""), KV_FIELD(Ports, ""), KV_FIELD(Allow, ""), KV_FIELD(Deny, ""), KV_FIELD(Temp, ""),
          KV_FIELD(Protections, ""), KV_FIELD(Countries, ""), KV_FIELD(LocalDoors, ""), KV_FIELD(Peers, ""));

// Whether the model blocks any country.
bool CountryBlocking(const Desired& d);

// What a provider reads back from the machine.
struct Live {
  std::string Provider;
  bool Present = false;
  bool Active = false;
  bool PortsEnforced = false;
  std::string Detail;
  std::vector<std::string> Ports;  // port tokens
  std::vector<Entry> Allow;
  std::vector<Entry> Deny;
  std::vector<firewall::Temp> Temp;  // Seconds: the time left
  std::vector<std::string> Countries;
  firewall::Protections Protections;
  std::string Ruleset;
  std::vector<std::string> FullMeters;  // the per-source meters under pressure (meterPressure)
};
KV_RECORD(Live, KV_FIELD(Provider, ""), KV_FIELD(Present, ""), KV_FIELD(Active, ""), KV_FIELD(PortsEnforced, ""),
          KV_FIELD(Detail, ""), KV_FIELD(Ports, ""), KV_FIELD(Allow, ""), KV_FIELD(Deny, ""), KV_FIELD(Temp, ""),
          KV_FIELD(Countries, ""), KV_FIELD(Protections, ""), KV_FIELD(Ruleset, ""), KV_FIELD(FullMeters, ""));

// What a provider can carry.
struct Caps {
  bool Renders = false;
  bool Lifetimes = false;
  int64_t LifetimeStep = 1;  // seconds; lifetimes are rounded up to whole steps
  bool Countries = false;
  bool SynFlood = false;
  bool ConnLimit = false;
  bool PortScan = false;
  bool PerSourcePorts = false;
  std::string Watcher;  // "fail2ban" for nftables
};
KV_RECORD(Caps, KV_FIELD(Renders, ""), KV_FIELD(Lifetimes, ""), KV_FIELD(LifetimeStep, ""), KV_FIELD(Countries, ""),
          KV_FIELD(SynFlood, ""), KV_FIELD(ConnLimit, ""), KV_FIELD(PortScan, ""), KV_FIELD(PerSourcePorts, ""),
          KV_FIELD(Watcher, ""));

// A parsed address or range: the canonical text and its family.
struct Address {
  std::string Text;  // host bits of a range cleared; IPv4-mapped as IPv4
  bool V6 = false;
};

// Parses an address or a CIDR range (surrounding blanks allowed). Errors:
// "name an address or a CIDR range" and "%q is not an IP address or CIDR range".
base::Result<Address> ParseAddress(std::string_view text);

// Items by family, each trimmed and kept as written; empty items dropped.
struct Families {
  std::vector<std::string> V4;
  std::vector<std::string> V6;
  std::vector<std::string> Bad;
};
Families Split(const std::vector<std::string>& items);

// A lifetime as 1d1h1m1s; "0s" for zero or less.
using textfmt::Duration;
// Parses 10m, 2h, 7d, 1h30 (a bare number counts as seconds); empty text is
// 0. Zero, any other character and a total beyond 64 bits fail with
// "%q is not a lifetime — try 10m, 2h or 7d".
base::Result<int64_t> ParseDuration(std::string_view text);

// By Address, byte-wise; stable.
std::vector<Entry> SortEntries(const std::vector<Entry>& entries);
// By Seconds, then Address; stable.
std::vector<Temp> SortTemp(const std::vector<Temp>& entries);

}  // namespace kelvra::firewall
