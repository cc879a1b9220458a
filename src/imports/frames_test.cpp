#include "imports/frames.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "foreign/tar.hpp"
#include "imports/da_assemble.hpp"

namespace kelvra::imports {
namespace frames_test {

// The members of a tar stream as "name=bytes" lines, and the stream's
// failure, if any.
struct ReadBack {
  std::string members;
  std::string err;
};

ReadBack readBack(foreign::ByteReader& tar) {
  ReadBack out;
  auto r = foreign::TarReader::open(tar);
  if (!r) return {"", r.error().Message()};
  foreign::TarHeader h;
  for (;;) {
    auto more = (*r)->Next(h);
    if (!more) {
      out.err = more.error().Message();
      return out;
    }
    if (!*more) return out;
    std::string body;
    char buf[4096];
    for (;;) {
      auto got = (*r)->Read(buf, sizeof buf);
      if (!got) {
        out.err = got.error().Message();
        return out;
      }
      if (*got == 0) break;
      body.append(buf, *got);
    }
    out.members += h.name + " " + std::to_string(h.mode) + "=" + body + "\n";
  }
}

struct Framed {
  std::string tar;
  std::vector<std::string> absent;
  std::string err;
};

Framed frame(const std::string& input) {
  Framed out;
  auto w = tarWriter::open([&](const char* d, size_t n) {
    out.tar.append(d, n);
    return base::Error();
  });
  if (!w) {
    out.err = w.error().Message();
    return out;
  }
  foreign::MemoryReader in(input);
  auto got = readFrames(in, **w);
  if (!got) {
    out.err = got.error().Message();
    return out;
  }
  out.absent = *got;
  if (base::Error err = (*w)->Close()) out.err = err.Message();
  return out;
}

TEST(Frames, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string members;  // read back from the tar
    std::vector<std::string> absent;
    std::string err;
  };
  const std::string longName(5000, 'n');
  const std::vector<Case> cases = {
      {"two members", "backup/user.conf\n5\nu=bob\nbackup/a\n 3 \nabc", "backup/user.conf 384=u=bob\nbackup/a 384=abc\n"},
      {"CRLF name lines, empty ones skipped", "\r\n\nname\r\n2\r\nxy\n\n", "name 384=xy\n"},
      {"absent and empty members", "gone\n-1\nempty\n0\nafter\n1\nz", "empty 384=\nafter 384=z\n", {"gone"}},
      {"text after the last line feed", "a\n1\nxtrailing", "a 384=x\n"},
      {"unreadable length", "a\n12x\n", "", {}, "frame a has an unreadable length \"12x\""},
      {"length line too long", "a\n" + std::string(100, '1') + "\n", "", {},
       "frame a has an unreadable length \"" + std::string(64, '1') + "\""},
      {"missing length line", "a\n", "", {}, "truncated frame for a"},
      {"length without its line feed", "a\n12", "", {}, "truncated frame for a"},
      {"content cut", "a\n10\nabc", "", {}, "frame a: unexpected EOF"},
      {"name too long", longName + "\n1\nx", "", {}, "frame name longer than 4096 bytes"},
      {"name at the limit", std::string(4096, 'm') + "\r\n0\n", std::string(4096, 'm') + " 384=\n"},
  };
  for (const Case& c : cases) {
    const Framed f = frame(c.input);
    EXPECT_EQ(f.err, c.err) << c.name;
    if (!c.err.empty()) continue;
    EXPECT_EQ(f.absent, c.absent) << c.name;
    foreign::MemoryReader tar(f.tar);
    const ReadBack back = readBack(tar);
    EXPECT_EQ(back.err, "") << c.name;
    EXPECT_EQ(back.members, c.members) << c.name;
  }
}

TEST(Frames, TarStreamCarriesTheSourcesFailure) {
  // A whole frame, then the remote command fails: the reader gets the failure
  // and no end of archive.
  auto s = framesAsTar(std::make_unique<foreign::MemoryReader>("a\n3\nabc"),
                       [] { return base::New("exit status 3 — the script failed"); });
  ReadBack back = readBack(*s);
  EXPECT_EQ(back.err, "exit status 3 — the script failed");
  EXPECT_EQ(s->Close().Message(), "exit status 3 — the script failed");

  // A malformed stream ends the same way, with the frame's error first.
  s = framesAsTar(std::make_unique<foreign::MemoryReader>("a\n3\nab"), [] { return base::New("exit status 1"); });
  back = readBack(*s);
  EXPECT_EQ(back.err, "frame a: unexpected EOF");

  // A clean source closes with the end-of-archive blocks.
  std::atomic<int> closed{0};
  s = framesAsTar(std::make_unique<foreign::MemoryReader>("a\n3\nabc"), [&] {
    ++closed;
    return base::Error();
  });
  back = readBack(*s);
  EXPECT_EQ(back.err, "");
  EXPECT_EQ(back.members, "a 384=abc\n");
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(closed.load(), 1);
}

TEST(Frames, ClosingEarlyEndsTheWriter) {
  // Far more than the pipe hands over at once; the reader reads one piece.
  std::string big;
  for (int i = 0; i < 200; ++i) big += "m" + std::to_string(i) + "\n65536\n" + std::string(65536, 'x');
  std::atomic<int> closed{0};
  auto s = framesAsTar(std::make_unique<foreign::MemoryReader>(big), [&] {
    ++closed;
    return base::Error();
  });
  char buf[1000];
  ASSERT_TRUE(s->Read(buf, sizeof buf));
  EXPECT_FALSE(s->Close());  // joins the writer, which stopped at its next write
  EXPECT_EQ(closed.load(), 1);
}

TEST(AssembleScripts, MembersAndScripts) {
  const auto account = daAccountMembers("bob");
  ASSERT_EQ(account.size(), 4u);
  EXPECT_EQ(account[3].Name, "backup/crontab.conf");
  EXPECT_EQ(account[3].Candidates,
            (std::vector<std::string>{"/var/spool/cron/crontabs/bob", "/var/spool/cron/bob"}));
  EXPECT_FALSE(account[0].Optional);
  const auto dom = daDomainMembers("bob", "bob.example");
  ASSERT_EQ(dom.size(), 16u);
  EXPECT_EQ(dom[0].Name, "backup/bob.example/domain.conf");
  EXPECT_EQ(dom[0].Candidates, (std::vector<std::string>{"/usr/local/directadmin/data/users/bob/domains/bob.example.conf"}));
  EXPECT_FALSE(dom[0].Optional);
  EXPECT_EQ(dom[6].Name, "backup/bob.example/bob.example.db");
  EXPECT_EQ(dom[6].Candidates.size(), 3u);
  EXPECT_EQ(dom[7].Candidates[1], "/usr/local/directadmin/data/users/bob/ftp.passwd");
  EXPECT_EQ(dom[15].Name, "backup/bob.example/email/dkim.public.key");
  EXPECT_EQ(dom[15].Candidates[0], "/etc/virtual/bob.example/dkim.public.key");
  for (size_t i = 1; i < dom.size(); ++i) EXPECT_TRUE(dom[i].Optional) << dom[i].Name;

  const std::string fetch = emitScript({{"backup/x", {"/a b", "/c'd"}, true}}, "bob", false);
  EXPECT_NE(fetch.find("emit 'backup/x' '/a b' '/c'\\''d'\n"), std::string::npos) << fetch;
  EXPECT_NE(fetch.find("s=$(getent shadow 'bob' 2>/dev/null || true)\n"), std::string::npos);
  EXPECT_EQ(emitScript({}, "", true).find("getent shadow"), std::string::npos);
  const std::string reply = replyScript({"bob.example"});
  EXPECT_NE(reply.find("for f in '/etc/virtual/bob.example/reply'/*.msg;"), std::string::npos) << reply;
  EXPECT_NE(reply.find("emit 'backup/bob.example/email/reply/'\"$b\" \"$f\""), std::string::npos) << reply;
}

TEST(AssembleScripts, RsyncArgumentsKeepDevicesAndPrivilegesOnTheSource) {
  daAssembleSource src({.Target = "root@old.example", .Port = 2222});
  EXPECT_EQ(src.Describe(), "root@old.example (read-only)");
  EXPECT_TRUE(src.ReusesStage());
  EXPECT_FALSE(src.Serialised());
  const auto args = src.rsyncArgs("/home/bob/domains/", "/stage/home/domains/");
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 9),
            (std::vector<std::string>{"-aHAX", "--numeric-ids", "--sparse", "--delete", "--timeout=600",
                                      "--no-devices", "--no-specials", "--chmod=ug-s", "--filter=-x! user.*"}));
  EXPECT_EQ(args[9], "-e");
  EXPECT_EQ(args[11], "root@old.example:/home/bob/domains/");
  EXPECT_EQ(args[12], "/stage/home/domains/");
}

}  // namespace frames_test
}  // namespace kelvra::imports
