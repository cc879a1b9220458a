// Where a customer's destination leads: the addresses of its host, and the
// refusal of those on this node or on a private network. rclone connects
// from the node as root's neighbour, so a destination at 127.0.0.1:3306, a
// link-local metadata service or a host of the node's own network would let
// an account reach what only the node may; such destinations are for the
// administrator to allow on the node (user_backups.allow_private_dests in
// node.yaml).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "userbackup/dest.hpp"

namespace kelvra::userbackup {

// Loopback, unspecified, this-network, link-local, private (RFC 1918,
// unique-local), shared (100.64/10), multicast and broadcast addresses, IPv4
// ones also in their IPv4-mapped form. False for text that is no address.
bool privateAddress(std::string_view ip);

// The host a destination connects to: Host for ftp and sftp, the host of
// Endpoint for s3 (scheme, login, port and path taken off), empty for the
// types whose service is fixed (gdrive, dropbox) and for local.
std::string destHost(const UserDest& d);
// Whether an endpoint names a login before its host ("https://key:pw@host/").
bool endpointHasLogin(std::string_view endpoint);

// What a connection to a destination may resolve: its host name with each
// address the check saw (sys::Command::resolve_only), so that rclone meets
// no address this check did not see, whatever the name's DNS answers by the
// time it connects. Empty when the host is written as an address, when the
// type's service is fixed, and when the node allows private destinations.
using CheckedNames = std::vector<std::pair<std::string, std::string>>;

// forbidden on the destination's host field when the host is, or resolves
// to, a private address. At an add a name that does not resolve passes (the
// runs look again); before a connection it is refused. `checked` gets the
// names as checked.
base::Error checkDestReach(const UserDest& d, bool allowPrivate, bool connecting, CheckedNames* checked = nullptr);
// checkDestReach before a connection, with the node's setting read afresh (an
// unreadable node record allows none): the names the connection may resolve.
base::Result<CheckedNames> checkDestBeforeConnecting(const UserDest& d);

}  // namespace kelvra::userbackup
