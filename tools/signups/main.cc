// velmora-signups: the server's log on standard input, the waitlist sign-ups as
// CSV on standard output. Exit status 0, 1 when reading or writing failed, 2 for
// a bad command line. Malformed lines are reported and skipped, not fatal.
#include <cstdio>
#include <string_view>
#include <vector>

#include "signups/signups.h"

namespace {

void print_usage(std::FILE* to) {
  const std::string_view text = signups::usage();
  std::fwrite(text.data(), 1, text.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto options = signups::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "velmora-signups: %s\n", options.error().text().c_str());
    print_usage(stderr);
    return 2;
  }
  if (options->help) {
    print_usage(stdout);
    return 0;
  }
  const auto done = signups::export_csv(stdin, stdout, stderr, *options);
  if (!done) {
    std::fprintf(stderr, "velmora-signups: %s\n", done.error().text().c_str());
    return 1;
  }
  return 0;
}
