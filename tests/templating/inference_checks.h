// Checks shared by the context inference tests, which each take one part of the
// inference through whole templates: the escaper the analysis gives each print,
// and the refusal of a template with the reason in its message.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "templating/analyze.h"
#include "templating/template_set.h"

namespace templating::test_support {

using Holes = std::vector<std::string>;

// A one-file template and the escaper names of its prints.
struct HoleCase {
  const char* name;
  const char* src;
  Holes want;
};

// A template the analysis refuses, with part of the reason.
struct RefusalCase {
  const char* name;
  const char* src;
  const char* reason;  // part of the message after "template: t.html:LINE: "
};

// The escaper names of the prints of a one-file template, or "error: ...".
inline Holes holes(const std::string& src) {
  auto set = TemplateSet::parse_sources({{"t.html", src}});
  if (!set) return {"parse error: " + set.error().message};
  auto prog = set->escaped("t.html");
  if (!prog) return {"error: " + prog.error().message};
  return detail::describe_holes(**prog);
}

inline void expect_holes(std::span<const HoleCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holes(c.src), c.want) << c.src;
  }
}

// Each template fails to execute with token "templating.escape", a message on
// line 1 holding the reason, and nothing written.
inline void expect_refusals(std::span<const RefusalCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = TemplateSet::parse_sources({{"t.html", c.src}});
    ASSERT_TRUE(set) << set.error().message;
    std::string out = "kept";
    auto r = set->execute("t.html", Record{{"V", "v"}, {"C", true}}, out);
    ASSERT_FALSE(r) << c.src;
    EXPECT_EQ(r.error().token, "templating.escape");
    EXPECT_TRUE(r.error().message.starts_with("template: t.html:1: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
    EXPECT_EQ(out, "kept") << "an escaping failure writes nothing";
  }
}

}  // namespace templating::test_support
