// ManageSieve's port, 4190, is above 1024: systemd holds it in
// dovecot.socket, so while Dovecot is down no account's process can bind it
// and take the sieve clients' logins, and a client that connects then
// starts Dovecot. Against the bed's real systemd and Dovecot 2.3, with
// Debian's own Dovecot configuration (ManageSieve on *:4190 and [::]:4190).
#include <gtest/gtest.h>

#include <string>

#include "base/ascii.hpp"
#include "sys/dovecot.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::testing {
namespace {

// A python3 of ali's binding `host`:4190; what it printed.
std::string herBind(const std::string& family, const std::string& host) {
  sys::Completed r = ShellInBed("runuser -u ali -- python3 -c 'import socket\ns = socket.socket(socket." + family +
                                ")\ntry:\n  s.bind((\"" + host + "\", 4190)); print(\"bound\")\n"
                                "except OSError as e:\n  print(e.strerror)'");
  return std::string(base::ascii::TrimSpace(r.out));
}

TEST(ManageSieve, SystemdHoldsItsPortWhileDovecotIsDown) {
  if (!InBed()) return;
  Undo back([] {
    ShellInBed("systemctl stop ali-sieve dovecot.service dovecot.socket; systemctl reset-failed ali-sieve "
               "dovecot.socket; systemctl disable dovecot.socket; rm -f " +
               std::string(sys::kDovecotSocketDropIn) + "; systemctl daemon-reload; pkill -KILL -u ali; "
               "userdel -r ali; true");
  });
  // Her listener was there first, with Dovecot down: the socket cannot take
  // the port, and the step names her.
  ASSERT_EQ(ShellInBed("systemctl stop dovecot && (id ali >/dev/null 2>&1 || useradd -m ali) && "
                       "systemd-run --quiet --unit=ali-sieve --uid=ali socat -u TCP-LISTEN:4190,bind=0.0.0.0,"
                       "reuseaddr,fork OPEN:/home/ali/heard,creat,append && "
                       "for i in $(seq 50); do ss -ltn | grep -q 0.0.0.0:4190 && break; sleep 0.1; done")
                .err,
            nullptr);
  const std::string uid(base::ascii::TrimSpace(ShellInBed("id -u ali").out));
  auto held = sys::HoldDovecotListeners();
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().Message().find("0.0.0.0:4190 is held by uid " + uid + " (ali), pid "), std::string::npos)
      << held.error().Message();

  // Her port let go: systemd holds it from now on, and a second run changes
  // nothing.
  ShellInBed("systemctl stop ali-sieve");
  held = sys::HoldDovecotListeners();
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(*held, sys::DovecotSocket::TookOver);
  ASSERT_EQ(ShellInBed("systemctl start dovecot").err, nullptr);
  held = sys::HoldDovecotListeners();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, sys::DovecotSocket::Holding) << "Dovecot was stopped again";
  const std::string listeners = ShellInBed("ss -ltnp sport = :4190").out;
  EXPECT_NE(listeners.find("0.0.0.0:4190"), std::string::npos) << listeners;
  EXPECT_NE(listeners.find("[::]:4190"), std::string::npos) << listeners;
  EXPECT_NE(listeners.find("\"dovecot\""), std::string::npos) << "Dovecot serves on systemd's sockets: " << listeners;

  // Dovecot down: she can bind neither family, and a sieve client that
  // connects meets Dovecot, which systemd starts for it.
  ASSERT_EQ(ShellInBed("systemctl stop dovecot.service").err, nullptr);
  EXPECT_EQ(herBind("AF_INET", "0.0.0.0"), "Address already in use");
  EXPECT_EQ(herBind("AF_INET6", "::"), "Address already in use");
  sys::Completed greeting = ShellInBed("timeout 20 python3 -c 'import socket\ns = socket.create_connection("
                                       "(\"127.0.0.1\", 4190), 15)\nprint(s.recv(4096).decode())'");
  EXPECT_NE(greeting.out.find("\"IMPLEMENTATION\" \"Dovecot"), std::string::npos) << greeting.out << greeting.errout;
  EXPECT_EQ(ShellInBed("cat /home/ali/heard 2>/dev/null").out, "") << "a client was handed to her";
}

}  // namespace
}  // namespace kelvra::testing
