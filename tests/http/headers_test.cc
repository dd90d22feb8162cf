#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

std::vector<std::pair<std::string, std::string>> all(const RequestHeaders& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h.fields()) out.emplace_back(f.name, f.value);
  return out;
}

// Fields added one by one live in the object's own storage; copies and moves
// must read from their own bytes, also when those are few enough to sit
// inside the string object itself (these fifteen are).
TEST(RequestHeaders, CopiesAndMovesReadTheirOwnBytes) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"}, {"b", "2"}, {"A", "3"}};
  auto make = [] { return RequestHeaders{{"A", "1"}, {"b", "2"}, {"A", "3"}}; };
  RequestHeaders original = make();
  const RequestHeaders copy = original;
  RequestHeaders assigned;
  assigned = copy;
  RequestHeaders moved = std::move(original);
  RequestHeaders move_assigned;
  move_assigned = make();
  for (const RequestHeaders* h :
       std::vector<const RequestHeaders*>{&copy, &assigned, &moved, &move_assigned}) {
    EXPECT_EQ(all(*h), want);
    EXPECT_EQ(h->get("a"), "1");
    EXPECT_EQ(h->count("A"), 2u);
  }
}

// A field added to fields read from a head keeps the head's fields as they were.
TEST(RequestHeaders, AddingToParsedFieldsKeepsThem) {
  const std::string head = "GET / HTTP/1.1\r\nHost:  h \r\nX-Long:\tv  w\t\r\nEmpty:\n\n";
  RequestHeaders h;
  h.start(head);
  h.add_parsed(head.find("Host"), 4);
  h.add_parsed(head.find("X-Long"), 6);
  h.add_parsed(head.find("Empty"), 5);
  EXPECT_EQ(all(h), (std::vector<std::pair<std::string, std::string>>{
                        {"Host", "h"}, {"X-Long", "v  w"}, {"Empty", ""}}));
  h.add("Content-Type", "text/plain");
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h.get("host"), "h");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get("Missing"), std::nullopt);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields all(const ResponseHeaders& h) {
  return Fields(h.fields().begin(), h.fields().end());
}

// One object serves response after response, as a pooled writer's does:
// each answer's fields are exactly the ones set for it, in order, whatever
// the answers before it left behind.
TEST(ResponseHeaders, ReusedForAnswerAfterAnswer) {
  ResponseHeaders h;
  h.set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  h.set("Content-Type", "text/css; charset=utf-8");
  h.add("Vary", "a");
  h.add("vary", "b");
  h.set("Accept-Ranges", "bytes");
  h.set("VARY", "c");  // one field, where the first of them stood
  EXPECT_EQ(all(h), (Fields{{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                            {"Content-Type", "text/css; charset=utf-8"},
                            {"Vary", "c"},
                            {"Accept-Ranges", "bytes"}}));
  h.del("content-type");
  h.add("Content-Length", "1024");
  EXPECT_EQ(all(h), (Fields{{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                            {"Vary", "c"},
                            {"Accept-Ranges", "bytes"},
                            {"Content-Length", "1024"}}));

  h.clear();
  EXPECT_TRUE(h.fields().empty());
  EXPECT_EQ(h.get("Vary"), std::nullopt);
  h.set("Location", "/a/");
  h.set("Vary", "d");
  EXPECT_EQ(all(h), (Fields{{"Location", "/a/"}, {"Vary", "d"}}));

  h.trim_memory(1, 4);
  EXPECT_TRUE(h.fields().empty());
  h.add("X", "a long value that needs room of its own");
  EXPECT_EQ(all(h), (Fields{{"X", "a long value that needs room of its own"}}));

  // Copies and moves carry the fields, and a moved-from object has none.
  const ResponseHeaders copy = h;
  ResponseHeaders moved = std::move(h);
  EXPECT_EQ(all(copy), all(moved));
  EXPECT_TRUE(h.fields().empty());  // NOLINT(bugprone-use-after-move)
  h.add("Y", "1");
  EXPECT_EQ(all(h), (Fields{{"Y", "1"}}));
}

}  // namespace
}  // namespace http
