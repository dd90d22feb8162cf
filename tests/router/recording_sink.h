// A response sink that keeps every byte written, for dispatch tests.
#pragma once

#include <string>

#include "http/response_writer.h"

namespace router {

class RecordingSink : public http::ResponseSink {
 public:
  std::string bytes;

  http::Task<bool> write2(std::string_view a, std::string_view b) override {
    bytes.append(a);
    bytes.append(b);
    co_return true;
  }
  // Keeps the head; the file fails, as one that ended early.
  http::Task<bool> write_then_file(std::string_view head, int, std::uint64_t,
                                   std::uint64_t) override {
    bytes.append(head);
    co_return false;
  }
  http::Task<bool> settle_unread_body() override { co_return false; }
};

}  // namespace router
