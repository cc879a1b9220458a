// What the node record says about the customer database engine, and how each
// engine (and each MariaDB series of it) is packaged, installed and run.
//
// The engine table holds two constant rows, "mariadb" and "mysql"; DBSpecFor
// lays a series of the catalogue (state/dbseries.hpp) over the MariaDB row.
// The accessors read or change a NodeState in memory only: loading and
// saving the record is the caller's, who holds the node write lock when it
// changes the peer list. Nothing here fails or touches a file; unknown or
// malformed values fall back to the defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/account.hpp"
#include "state/dbseries.hpp"
#include "state/node.hpp"

namespace kelvra::state {

// How one engine is packaged and run. In memory only.
struct DBEngineSpec {
  std::string Name;  // "mariadb" or "mysql"
  std::string Label;
  std::vector<std::string> ServerPackages;  // the first tells the installed version
  std::vector<std::string> ClientPackages;
  std::string Service;  // the systemd unit, without ".service"
  std::string MyCnf;    // the engine's main configuration file
  std::vector<std::string> InitArgv;  // initialises an empty data directory
  std::string DataDirMarker;          // relative to DataDir: present once initialised
  std::string DataDir;
  std::string AptSuite;  // the product mirror's suite; empty: the distribution's archive
  std::vector<std::string> Conflicts;  // the other engine's packages, removed first
  std::string SocketPlugin;            // root's plugin over the local socket
  std::string SocketPluginLib;         // its library when it must be installed
};

// The engine table's row of that name; nullptr for any other name.
const DBEngineSpec* FindDBEngine(std::string_view name);
// The row of the engine with the series laid over it (MariaDB only); an
// unknown engine gives an empty spec.
DBEngineSpec DBSpecFor(std::string_view engine, std::string_view series);
// Every package of a database server: each engine's server and client
// packages, then each catalogue row's, without repeats, first place kept.
std::vector<std::string> DBServerPackageNames();

// ---- accessors of the node record ----

// Port when above 0, else 3306.
int64_t DBPort(const NodeState& node);
// "mysql" when database.engine is exactly "mysql", else "mariadb".
std::string DBEngine(const NodeState& node);
// "native" when database.auth_plugin is exactly "native", else "default".
std::string DBAuthPlugin(const NodeState& node);
// database.series, or "11.8" when empty.
std::string DBSeries(const NodeState& node);
// DBSpecFor of the node's engine and series.
DBEngineSpec DBSpec(const NodeState& node);
// The catalogue row of the node's series; a made-up installable row for a
// series the catalogue lacks.
DBSeriesSpec DBSeriesSpecOf(const NodeState& node);
// The node's default limits, each replaced by the account's value where that
// is not 0; the node's values when no account is given.
DBLimits EffectiveDBLimits(const NodeState& node, const Account* account);
// Every address of every peer, trimmed, empty ones and repeats dropped,
// sorted in byte order.
std::vector<std::string> DBPeerAddresses(const NodeState& node);
// The node has the db role and at least one peer address.
bool DBServesPeers(const NodeState& node);
// Sets the peer of that name (found ignoring case): true when the list
// changed. A known peer keeps its place and first-added time and takes the
// name as now given; a new one is appended and the list sorted by name. The
// caller checks the name, the addresses and the ceiling.
bool SetDBPeer(NodeState& node, std::string_view name, const std::vector<std::string>& addresses,
               std::string_view added);
// Removes the first peer of that name (ignoring case): true when one went.
bool RemoveDBPeer(NodeState& node, std::string_view name);

// The same strings, order ignored.
bool equalStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace kelvra::state
