// Node addresses: the `ips` and `ip_overlaps` entries of the node record, the
// one canonical address text, and the machine's network interfaces.
//
// Every stored address is in the form NormalizeIP gives (dotted quad for IPv4
// and IPv4-mapped IPv6, RFC 5952 for the rest), and addresses are compared as
// text. The formatter is our own, so the text does not depend on how the C
// library prints IPv4-compatible forms. The NodeState methods that work on
// these lists are declared with NodeState and defined in addresses.cpp; the
// address ladder is in ip_ladder.hpp. Nothing here takes a lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::state {

// One address of the node.
struct NodeIP {
  std::string Address;  // normalised; identifies the entry
  int64_t Prefix = 0;   // 0: unknown
  std::string Iface;
  std::string Type;  // "shared", "dedicated" or anything else
  bool Primary = false;
  std::string PTR;
  std::string AddedAt;  // RFC 3339, UTC

  bool Dedicated() const { return Type == "dedicated"; }
  bool IsV6() const;
  std::string Family() const;  // "v4" or "v6"
};
KV_RECORD(NodeIP, KV_FIELD(Address, R"(yaml:"address" json:"address")"),
          KV_FIELD(Prefix, R"(yaml:"prefix,omitempty" json:"prefix,omitempty")"),
          KV_FIELD(Iface, R"(yaml:"iface,omitempty" json:"iface,omitempty")"),
          KV_FIELD(Type, R"(yaml:"type" json:"type")"),
          KV_FIELD(Primary, R"(yaml:"primary,omitempty" json:"primary,omitempty")"),
          KV_FIELD(PTR, R"(yaml:"ptr,omitempty" json:"ptr,omitempty")"),
          KV_FIELD(AddedAt, R"(yaml:"added_at,omitempty" json:"added_at,omitempty")"));

// An old address that a new one replaces while both serve, during an address
// migration.
struct IPOverlap {
  std::string From;
  std::string To;
  std::string Migration;
  std::string Since;  // RFC 3339, UTC
};
KV_RECORD(IPOverlap, KV_FIELD(From, R"(yaml:"from" json:"from")"), KV_FIELD(To, R"(yaml:"to" json:"to")"),
          KV_FIELD(Migration, R"(yaml:"migration,omitempty" json:"migration,omitempty")"),
          KV_FIELD(Since, R"(yaml:"since,omitempty" json:"since,omitempty")"));

// The 16-byte form of an address (IPv4 as IPv4-mapped IPv6), or nothing for
// text that is not an IP address. No zone, no prefix, no surrounding blanks.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text);

// The canonical text of a 16-byte address: dotted quad for IPv4-mapped
// addresses, RFC 5952 otherwise.
std::string FormatIP(const std::array<uint8_t, 16>& ip);

// True for an IP address that is neither IPv4 nor IPv4-mapped IPv6.
bool IsV6(std::string_view address);

// The canonical text of an address given with optional blanks and "/prefix";
// loopback, link-local and unspecified addresses are refused.
base::Result<std::string> NormalizeIP(std::string_view text);

// Orders two address texts numerically when both parse, by text otherwise.
int CompareIP(std::string_view a, std::string_view b);

// The interface (not loopback) that carries the address, with the prefix
// length of its mask (0 for a mask that is not contiguous).
struct InterfaceAddress {
  std::string Iface;
  int64_t Prefix = 0;
  bool Found = false;
};
InterfaceAddress InterfaceOf(std::string_view address);

}  // namespace kelvra::state
