// For writer tests: a sink that keeps every byte the writer sends, and a
// runner that drives one coroutine to its end.
#pragma once

#include <functional>
#include <string>

#include "http/response_writer.h"

namespace http::testing {

class StringSink : public ResponseSink {
 public:
  std::string out;
  Task<bool> write2(std::string_view a, std::string_view b) override {
    out.append(a).append(b);
    co_return true;
  }
  // The file's bytes are not read: only what the writer composed is kept.
  Task<bool> write_then_file(std::string_view head, int, std::uint64_t, std::uint64_t) override {
    out.append(head);
    co_return true;
  }
  Task<bool> settle_unread_body() override { co_return false; }
  bool body_settled() const override { return true; }
};

inline void run_to_end(const std::function<Task<void>()>& body) {
  run_to_completion(body());
}

}  // namespace http::testing
