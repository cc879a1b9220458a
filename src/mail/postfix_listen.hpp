// Where Postfix listens. Postfix binds its listeners only when it starts: a
// reload reads inet_interfaces, inet_protocols and the master's services
// again without moving a socket. The mail step restarts Postfix when they
// change, and checks that port 25 listens where they say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "advisor/check.hpp"
#include "base/error.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

// The listening settings of a main.cf and a master.cf as one text: the last
// inet_interfaces and inet_protocols of main.cf, then each inet service of
// master.cf (its name and command). Two configurations that listen alike
// give the same text; files that are missing give an empty one.
std::string postfixListenSettings(std::string_view mainCf, std::string_view masterCf);

// The local ends, as /proc lists them ("0.0.0.0:25", "[::]:25",
// "127.0.0.1:25"), on which Postfix listens for SMTP with these values of
// inet_interfaces and inet_protocols ("all", "loopback-only", a list of
// addresses; "all", "ipv4", "ipv6", a list), where the kernel has IPv6 or
// not. A host name in inet_interfaces adds nothing.
std::vector<std::string> smtpListenAddresses(std::string_view interfaces, std::string_view protocols, bool ipv6);

// Nothing when the master.cf in force has no smtp inet service or every
// address smtpListenAddresses gives for the settings in force (postconf)
// listens; otherwise "Postfix does not listen on <addresses> as
// inet_interfaces = <value> says". With `wait`, a missing listener is looked
// for again for a few seconds.
base::Error postfixListensAsConfigured(bool wait);

// The doctor's "mail" row: whether Postfix listens for SMTP where its
// settings say.
advisor::NodeCheck checkMailListeners(const state::NodeState& node);

}  // namespace kelvra::mail
