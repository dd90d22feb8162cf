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
  h.start(head, 3);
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

}  // namespace
}  // namespace http
