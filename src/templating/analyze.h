// The escaping analysis: walks the executed template and every template it
// includes, carrying the HTML context through text, branches and calls, and
// fixes the escaper of every print. Its result, a Program, is immutable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "templating/escape.h"
#include "templating/limits.h"
#include "templating/parse.h"

namespace templating::detail {

// A set's templates by name, and the files they came from.
struct SetData {
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> templates;
  std::string root;
  std::uint32_t max_call_depth = Limits{}.max_call_depth;
};

// One template as analysed for one start context. `slots` is indexed by node id:
// for a print, its escaper (pack_escaper); for a call, the callee's instance.
struct Instance {
  const Tree* tree = nullptr;
  std::vector<std::uint32_t> slots;
};

// The escaped form of one executable template: instances[0] is the entry.
struct Program {
  std::shared_ptr<const SetData> set;  // keeps the trees alive
  std::vector<Instance> instances;
};

inline std::uint32_t pack_escaper(const Escaper& e) {
  return static_cast<std::uint32_t>(e.sink) | static_cast<std::uint32_t>(e.url) << 8 |
         static_cast<std::uint32_t>(e.attr) << 16;
}
inline Escaper unpack_escaper(std::uint32_t v) {
  return Escaper{static_cast<Sink>(v & 0xFF), static_cast<UrlPart>((v >> 8) & 0xFF),
                 static_cast<AttrQuote>((v >> 16) & 0xFF)};
}

// Analyses the template `name` of `set` for execution in element text.
// Errors: "templating.undefined" when `name` or an included template is not
// defined; "templating.escape" when a print has no safe escaper, branches end
// in different contexts, or the template does not end in element text.
base::Result<std::shared_ptr<const Program>> analyze(std::shared_ptr<const SetData> set,
                                                     std::string_view name);

// The escaper of every print of the program in the order the entry template
// would reach them if every branch ran once: each call is followed into its
// callee (a recursive call is not followed again), each print named as
// describe(Escaper) does. For tests.
std::vector<std::string> describe_holes(const Program& p);

}  // namespace templating::detail
