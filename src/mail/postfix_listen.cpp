/*
 * Reduces Postfix's configuration to what decides where its sockets are, and compares that with
 * the sockets the kernel lists. The parsers at the top serve two paths: one works on configuration
 * text alone, the other asks postconf for the values in force and looks for the resulting
 * addresses among the listening sockets. That comparison is between strings, so both sides must
 * spell an address alike.
 */
#include "mail/postfix_listen.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "sys/run.hpp"
#include "sys/sockowner.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mail {

namespace {

// The lines of `text`.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Blank lines are kept, but a
  // final newline adds no empty line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// The value main.cf gives `name` last, with its continuation lines joined.
std::string mainValue(std::string_view mainCf, std::string_view name) {
  std::string value;
  bool in = false;
  for (std::string_view line : lines(mainCf)) {
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (in) value += " " + std::string(textfmt::TrimSpace(line));
      continue;
    }
    // Another setting's line clears `in`, so its continuation lines are not added to this value.
    const size_t eq = line.find('=');
    in = eq != std::string_view::npos && textfmt::TrimSpace(line.substr(0, eq)) == name;
    if (in) value = std::string(textfmt::TrimSpace(line.substr(eq + 1)));
  }
  // Folding the blanks makes layout irrelevant: a value continued over two lines as "ipv4," and
  // "ipv6" comes out as "ipv4, ipv6".
  return textfmt::Join(textfmt::fields(value), " ");
}

// The items of a Postfix list ("a, b c").
std::vector<std::string> listItems(std::string_view value) {
  std::string spaced(value);
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  return textfmt::fields(spaced);
}

// The address as /proc shows it, "" for none.
std::string procForm(const std::string& addr, int port) {
  std::string a = addr;
  if (a.size() > 1 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  unsigned char raw[16];
  char text[INET6_ADDRSTRLEN];
  // Parsing and printing again gives one spelling: [2001:DB8::7] with port 25 becomes
  // [2001:db8::7]:25. A host name fails both parses.
  if (::inet_pton(AF_INET, a.c_str(), raw) == 1 && ::inet_ntop(AF_INET, raw, text, sizeof text))
    return std::string(text) + ":" + std::to_string(port);
  if (::inet_pton(AF_INET6, a.c_str(), raw) == 1 && ::inet_ntop(AF_INET6, raw, text, sizeof text))
    return "[" + std::string(text) + "]:" + std::to_string(port);
  return "";
}

}  // namespace

std::string postfixListenSettings(std::string_view mainCf, std::string_view masterCf) {
  // Without this, two empty texts would still give the two setting names with empty values.
  if (mainCf.empty() && masterCf.empty()) return "";
  std::string out = "inet_interfaces = " + mainValue(mainCf, "inet_interfaces") +
                    "\ninet_protocols = " + mainValue(mainCf, "inet_protocols") + "\n";
  for (std::string_view line : lines(masterCf)) {
    if (line.empty() || line.front() == '#' || line.front() == ' ' || line.front() == '\t') continue;
    std::vector<std::string> f = textfmt::fields(line);
    // A service line has eight columns before any arguments: the name is field 0, the type field 1
    // and the command field 7.
    if (f.size() < 8 || f[1] != "inet") continue;
    out += f[0] + " " + f[7] + "\n";
  }
  return out;
}

std::vector<std::string> smtpListenAddresses(std::string_view interfaces, std::string_view protocols, bool ipv6) {
  bool v4 = false, v6 = false;
  for (const std::string& p : listItems(protocols)) {
    if (p == "all") v4 = true, v6 = ipv6;
    if (p == "ipv4") v4 = true;
    if (p == "ipv6") v6 = ipv6;
  }
  std::vector<std::string> want;
  auto add = [&](const std::string& addr) {
    const std::string a = procForm(addr, 25);
    // After procForm, a leading bracket marks IPv6, so each address is checked against its own
    // family's switch.
    if (a.empty() || (a.front() == '[' ? !v6 : !v4)) return;
    if (std::find(want.begin(), want.end(), a) == want.end()) want.push_back(a);
  };
  for (const std::string& i : listItems(interfaces)) {
    if (i == "all") {
      add("0.0.0.0");
      add("::");
    } else if (i == "loopback-only") {
      add("127.0.0.1");
      add("::1");
    } else {
      add(i);
    }
  }
  return want;
}

base::Error postfixListensAsConfigured(bool wait) {
  sys::Captured smtp = sys::Output("postconf", {"-M", "smtp/inet"});
  if (smtp.err) return smtp.err;
  if (textfmt::TrimSpace(smtp.text).empty()) return {};
  sys::Captured values = sys::Output("postconf", {"-h", "inet_interfaces", "inet_protocols"});
  if (values.err) return values.err;
  std::vector<std::string_view> v = lines(values.text);
  if (v.size() < 2) return base::Errorf("postconf printed no inet_interfaces and inet_protocols");
  const std::string interfaces(textfmt::TrimSpace(v[0]));
  // The kernel offers /proc/net/tcp6 only where it has IPv6; elsewhere, expecting [::]:25 would
  // report a listener that can never appear.
  const std::vector<std::string> want =
      smtpListenAddresses(interfaces, v[1], base::ReadFile("/proc/net/tcp6").has_value());
  std::vector<std::string> missing;
  // With `wait`, 40 looks have 39 pauses of 250 ms between them, so the pauses add up to 9.75 s at
  // most.
  for (int tries = wait ? 40 : 1; tries > 0; tries--) {
    auto sockets = sys::tcpSockets();
    if (!sockets) return sockets.error();
    std::set<std::string> listening;
    for (const sys::TCPSocket& s : *sockets)
      if (s.listening) listening.insert(s.local);
    // Starting afresh each round makes the error name just what the last look did not find.
    missing.clear();
    for (const std::string& a : want)
      if (!listening.contains(a)) missing.push_back(a);
    if (missing.empty()) return {};
    if (tries > 1) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return base::Errorf("Postfix does not listen on %s as inet_interfaces = %s says", textfmt::Join(missing, ", "),
                      interfaces);
}

advisor::NodeCheck checkMailListeners(const state::NodeState&) {
  advisor::NodeCheck row{.Name = "mail"};
  // A single look, so the check does not pause. A failure to run postconf or to read the sockets
  // also ends here, with its own message in the row.
  if (base::Error err = postfixListensAsConfigured(false)) {
    row.addDetail({{.Key = "check.detail.mail-listeners",
                    .Args = {{"error", err.Message()}},
                    .Text = err.Message() + " (kelvctl reconcile restarts it)"}});
    return row;
  }
  row.OK = true;
  row.addDetail({{.Key = "check.detail.mail-listening", .Text = "Postfix listens for SMTP where its settings say"}});
  return row;
}

}  // namespace kelvra::mail
