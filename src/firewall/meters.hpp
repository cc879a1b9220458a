// The ruleset's per-source meters: the rate of new TCP connections and the
// connections a source holds, their sets, their rules, and what a listing
// of the live table says about their pressure.
//
// A meter judges a connection once the source itself completed its
// handshake, never at its SYN: a spoofed SYN completes none, and the reset
// that the real host sends back to the node's SYN-ACK is never taken for a
// completion, so no packet sent in another's name fills a meter or spends a
// budget a real caller needs. A flood of single SYNs is the kernel's to
// answer, with SYN cookies (net.ipv4.tcp_syncookies, which node setup turns
// on). Each new TCP connection is judged by the kelvra_confirmed chain at the
// final ACK of its handshake (where its SYN makes the conntrack entry, the
// SYN is labelled, kPendingLabel, and the chain takes the established ACK of
// a labelled one); a connection over a meter is reset there, and one that
// passes is labelled judged (kJudgedLabel) and never judged again.
//
// Each meter keys a source by its address (an IPv6 source by its /64). A
// source a full set cannot take in is keyed by its /24, then its /16 (IPv6:
// its /48, its /32, then its /16), each a set of its own whose prefixes hold
// 16 sources' budget a level; the last set of each family holds every prefix
// of its length, so a full set never lifts a bound. The rate sets forget a
// source once its bucket is full again (burst/rate seconds idle): a set is
// full only while that many sources are busy at once.
//
// The kernel adds a connection to a count only while its conntrack entry is
// new. Where it takes a connection up mid-stream (nf_conntrack_tcp_loose, on
// by default) no SYN from outside and no SYN-ACK of the node makes an entry:
// the final ACK does, so a connection is counted once its source answered,
// and only a final ACK that acknowledges a SYN-ACK the node sent
// (kelvra_answered4/6, kept a few seconds past each SYN-ACK, and at most
// a share of the set for one network) is judged; a SYN-ACK the set cannot
// keep is dropped, so its client dials again; any other new ACK is reset,
// so no connection is taken that no meter judged and nothing unproved is
// charged to anyone. A half-open handshake
// holds nothing but the listen queue, whose overflow SYN cookies answer. Where the administrator
// turned that off, the SYN makes the entry, and the count is fed from the SYN
// on, but only for a source that completed a handshake within the last
// minute (kelvra_seen4/6; past a full one, its prefix in the wider seen
// sets): a forged address never enters a count, though SYNs forged in a seen
// source's name count against it while their handshakes stand. A source's
// first connections, before one completed, go uncounted; the rate meter
// bounds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::firewall {

// The conntrack labels of the meters: a connection waiting for its
// handshake to be judged, and one judged. Labels, not the ct mark: no rule
// can clear a label, so an administrator's rule that sets the whole mark
// (ct mark set 0x1, CONNMARK) leaves the meters as they are.
inline constexpr int kPendingLabel = 126, kJudgedLabel = 127;

// One port open to listed sources only, as the meters see it.
struct ListedPort {
  std::string Proto;
  std::string Spec;  // after nftSpec
  std::string V4;    // the sources joined by ", "
  std::string V6;
};

struct MeterPlan {
  int64_t Rate = 0;  // new connections a second per source; 0: off
  int64_t Burst = 0;
  int64_t ConnLimit = 0;  // connections per source; 0: off (nft refuses a negative one)
  int64_t ListedRate = 0;
  int64_t ListedBurst = 0;
  std::vector<ListedPort> Listed;
  // Whether the kernel takes a TCP connection up mid-stream
  // (net.netfilter.nf_conntrack_tcp_loose not 0): the entry is then made at
  // the final ACK. Without it the SYN makes the entry and is labelled.
  bool PickUp = true;
  // The SSH port as the ruleset writes it ("22", or "{ 2222, 22 }" during a
  // port change): a new ACK there that answers no handshake goes on to the
  // port's own rules rather than being reset. It may be an administrator's
  // session older than the kernel's tracking (the first ruleset that tracks
  // connections takes it up mid-stream), which a reset would cut, and a join
  // run over SSH with it; sshd bounds the connections not logged in itself.
  std::string SSHSpec;
};

// The ruleset's pieces of the meters; all empty when both meters are off.
struct MeterRules {
  std::string Sets;       // the set declarations, each line indented by two
  std::string Confirmed;  // the kelvra_confirmed chain, whole (and kelvra_unanswered, which resets what it did not judge)
  std::string Jump;       // the input chain's rule sending a marked connection there (SYN-labelled form)
  std::string Mark;       // the input chain's rules marking a new connection, or sending its final ACK there
  std::string Raw;        // the raw chains leaving SYNs and the node's SYN-ACKs untracked, whole
  std::string Count;      // the kelvra_count chain, whole: a new connection counted for its source
  std::string Feed;       // the input chain's rules sending a known source's new connections there
  bool On() const { return !Confirmed.empty(); }
};
MeterRules meterRules(const MeterPlan& plan);

// What the JSON of `nft -j list table inet filter` says of the sets under
// pressure: each full or nearly full one (nine tenths) of the meters, the
// scan log and the bans with a lifetime ("kelvra_syn4 holds 65535 sources,
// all it can: sources past it are metered by their /24"), and each
// wider-key meter set that holds prefixes. Empty when none is.
std::vector<std::string> meterPressure(std::string_view json);

// The chains of other tables, in the JSON of `nft -j list ruleset`, with a
// rule that may write the meters' conntrack labels ("table ip admin, chain
// in"): one that sets kJudgedLabel on a new connection leaves it judged by no
// meter. A label written from a map, a name or iptables' connlabel match is
// named too, since the listing cannot say which bit it sets. Each chain
// once, in listing order.
std::vector<std::string> labelWriters(std::string_view json);


}  // namespace kelvra::firewall
