// Sign-ups with arbitrary bytes go through the real server's log and come back
// out of velmora-signups as the exact bytes that were sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

std::string url_encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A minimal RFC 4180 reader: rows of fields.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

// Posts one sign-up and returns the answer's body; fails the test on anything but 200.
std::string sign_up(int port, const std::string& email) {
  const std::string body = "email=" + url_encode(email);
  const auto r =
      testing_support::roundtrip(port,
                                 "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                 "application/x-www-form-urlencoded\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->status, 200);
  return r->body;
}

struct Export {
  std::string csv;
  std::string diag;
  int status = -1;
};

// Runs velmora-signups on `log` (written into `dir`).
Export export_signups(const testing_support::TempDir& dir, const std::string& log) {
  dir.write("server.log", log);
  const std::string cmd = std::string(VELMORA_SIGNUPS_BINARY) + " < " + dir.path() +
                          "/server.log 2> " + dir.path() + "/diag.txt";
  Export run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.csv.append(buf, n);
  run.status = ::pclose(p);
  std::ifstream diag(dir.path() + "/diag.txt", std::ios::binary);
  run.diag.assign(std::istreambuf_iterator<char>(diag), std::istreambuf_iterator<char>());
  return run;
}

// The log as `journalctl -o cat` prints it back: journald cuts a line longer
// than its LineMax (48 KiB by default) into records of that size, each of them
// printed as a line of its own.
std::string as_journal_records(const std::string& log, std::size_t line_max = 48 * 1024) {
  std::string out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    for (std::size_t at = start; at < end; at += line_max) {
      out.append(log, at, std::min(line_max, end - at));
      out += '\n';
    }
    start = end + 1;
  }
  return out;
}

TEST(SignupExport, EveryByteRoundTripsThroughTheServerLog) {
  testing_support::TempDir dir;
  dir.write("templates/partials/waitlist_confirmation.html", "ok");
  testing_support::ServerProcess server(dir.path());

  std::vector<std::string> sent;
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  sent.push_back(all);
  sent.push_back("plain@example.com");
  sent.push_back("a,b\"c\r\nd\\x41\\");
  sent.push_back("x\n2026/12/20 10:00:00 Waitlist signup: forged@example.com");
  // Every class the log escapes beyond ASCII, beside UTF-8 it keeps as is.
  sent.push_back(
      "c1\xc2\x80\xc2\x85\xc2\x9f sep\xe2\x80\xa8\xe2\x80\xa9 "
      "bidi\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6"
      "\xe2\x81\xa9 bad\xff\xc0\xaf\xed\xa0\x80\xe2\x80 ok j\xc3\xbcrgen\xc2\xa0\xe2\x80\xaf");
  sent.push_back("fake marker \\[... 5 more bytes]");
  sent.push_back("");
  for (const auto& email : sent) sign_up(server.port(), email);
  ASSERT_TRUE(server.wait_log("Waitlist signup: \n"));

  const Export run = export_signups(dir, server.log());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.diag, "");
  const auto rows = read_csv(run.csv);
  ASSERT_EQ(rows.size(), sent.size() + 1) << run.csv;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "email", "omitted_bytes"}));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(rows[i + 1].size(), 3u);
    EXPECT_EQ(rows[i + 1][1], sent[i]) << "address " << i;
    EXPECT_EQ(rows[i + 1][2], "") << "address " << i;
  }
}

// An address over 8 KiB is logged as its first 8 KiB and a count of the rest;
// the confirmation still shows all of it.
TEST(SignupExport, LongAddressIsLoggedCutAndConfirmedWhole) {
  testing_support::TempDir dir;
  dir.write("templates/partials/waitlist_confirmation.html", "{{.Email}}");
  testing_support::ServerProcess server(dir.path());
  const std::string email = std::string(8191, 'a') + "\xc3\xa9" + std::string(1000, 'b');
  EXPECT_EQ(sign_up(server.port(), email), email);
  ASSERT_TRUE(server.wait_log(" more bytes]\n"));
  EXPECT_NE(server.log().find(std::string(8191, 'a') + " \\[... 1002 more bytes]\n"),
            std::string::npos);

  const Export run = export_signups(dir, as_journal_records(server.log()));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.diag,
            "velmora-signups: line 2: address cut short in the log, 1002 bytes left out\n");
  const auto rows = read_csv(run.csv);
  ASSERT_EQ(rows.size(), 2u) << run.csv;
  EXPECT_EQ(rows[1], (std::vector<std::string>{rows[1][0], std::string(8191, 'a'), "1002"}));
}

// An address long enough that journald would cut its line, with an entry of
// its own where the cut falls, must stay one sign-up: no forged row.
TEST(SignupExport, JournalLineLimitCannotForgeAnEntry) {
  testing_support::TempDir dir;
  dir.write("templates/partials/waitlist_confirmation.html", "ok");
  testing_support::ServerProcess server(dir.path());
  const std::string entry_head = "2026/12/20 10:15:00 Waitlist signup: ";
  const std::string forged = "2026/12/20 10:00:00 Waitlist signup: forged@x";
  // Unescaped, the forged text would start right at byte 48 Ki of the line.
  const std::string email = std::string(48 * 1024 - entry_head.size(), 'a') + forged;
  sign_up(server.port(), email);
  sign_up(server.port(), "after@example.com");
  ASSERT_TRUE(server.wait_log("Waitlist signup: after@example.com\n"));

  const Export run = export_signups(dir, as_journal_records(server.log()));
  EXPECT_EQ(run.status, 0);
  const auto rows = read_csv(run.csv);
  ASSERT_EQ(rows.size(), 3u) << run.diag;
  EXPECT_EQ(rows[1][1], std::string(8192, 'a'));
  EXPECT_EQ(rows[1][2], std::to_string(email.size() - 8192));
  EXPECT_EQ(rows[2][1], "after@example.com");
  EXPECT_EQ(run.csv.find("forged@x"), std::string::npos);
}

}  // namespace
