// Sign-ups with arbitrary bytes go through the real server's log and come back
// out of velmora-signups as the exact bytes that were sent.
#include <gtest/gtest.h>

#include <cstdio>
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
  sent.push_back("");
  for (const auto& email : sent) {
    const std::string body = "email=" + url_encode(email);
    const auto r = testing_support::roundtrip(
        server.port(), "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  ASSERT_TRUE(server.wait_log("Waitlist signup: \n"));

  const std::string log_path = dir.path() + "/server.log";
  dir.write("server.log", server.log());
  const std::string cmd = std::string(VELMORA_SIGNUPS_BINARY) + " < " + log_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string csv;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) csv.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);

  const auto rows = read_csv(csv);
  ASSERT_EQ(rows.size(), sent.size() + 1) << csv;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "email"}));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(rows[i + 1].size(), 2u);
    EXPECT_EQ(rows[i + 1][1], sent[i]) << "address " << i;
  }
}

}  // namespace
