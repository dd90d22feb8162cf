// HTML templates with context-aware escaping. A pure library: no HTTP, and no
// I/O beyond looking up and reading the template files it is given.
//
// The language. Text is copied; actions stand in double braces:
//   {{.Key}} {{.A.B}}      a record value (a missing key prints nothing)
//   {{.}} {{$}}            the current value; the data given to the template
//   {{$x := p}} {{$x = p}} declare / assign a variable, visible to the end of the
//                          enclosing block; {{$x}} {{$x.Key}} read it
//   {{if p}}..{{else if p}}..{{else}}..{{end}}    (also {{else with p}})
//   {{with p}}..{{else}}..{{end}}                 "." is the value inside
//   {{range p}}..{{else}}..{{end}}  over a list or a map (values by key order);
//                          "." is the element; {{range $i, $e := p}} binds both
//   {{define "n"}}..{{end}}  at the top level of a file
//   {{template "n"}} {{template "n" p}}   include "n" (with p as its data)
//   {{block "n" p}}..{{end}}  define "n" and include it here
//   {{/* comment */}}      dropped; {{- and -}} (with a space after/before them)
//                          trim the white space of the adjacent text
// A pipeline p is an operand (.Key, $x, "string" with backslash escapes, `raw`,
// 123, -4, true, false, (p), (p).Key) or a call of not, and, or, eq, ne, len:
// {{if eq .A "x" "y"}}, {{if and .A (not .B)}}, {{len .Items}}. and/or stop at
// the deciding argument and return it. False, 0, "", empty lists and maps and
// missing values are false.
//
// The set. Files are parsed in order, each by itself: a file's text outside
// {{define}} is the template named by its base name ("base.html"); definitions
// join the set by name across files; a later non-empty definition replaces an
// earlier one, an empty one (white space and comments) never does; two
// non-empty definitions of a name in one file are an error. The root template
// is the one named after the first file.
//
// Escaping. Before a template runs, it and everything it includes are analysed
// with an HTML tokenizer model, and each print gets the escaper of the place it
// lands: element text, <title>/<textarea> and raw text elements (<iframe>,
// <noscript>, ...), attribute values (quoted and unquoted), URL attributes
// (javascript: and other schemes but http, https and mailto become
// "#velmora-unsafe"), scripts and on* attributes (values become JS literals,
// missing ones null; inside JS strings, string content), and <style>/style=""
// (only letters, digits, space and # . , % - pass; anything else becomes
// "velmora-unsafe"). Where the place can't be known or made safe the execution
// fails before writing anything: prints in attribute names, HTML comments, JS
// regular expressions or template literals, srcdoc, or a URL the template itself
// starts with javascript:, vbscript: or data:; branches that end in different
// contexts; a template that does not end in element text; text that an action
// could turn into other markup (a '<' just before an action, a tag or attribute
// name split by one). HTML comments of the template text are passed through.
// Strings print as their text, integers in decimal, booleans as true/false,
// missing values as nothing; printing a list or a map is a run-time error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "templating/limits.h"
#include "templating/value.h"

namespace templating {

namespace detail {
struct SetData;
struct Program;
struct ProgramCache;
class Run;
struct RunDeleter {
  void operator()(Run* r) const noexcept;
};
}  // namespace detail

// One execution of a template, produced a piece at a time so the output never
// has to exist whole: each step() runs until about `flush_at` bytes of output
// wait (never much more: text and printed values are added in slices of a few
// KiB) or the template is done. The caller sends and clears output() between
// steps. Dropping an Execution midway is allowed.
class Execution {
 public:
  // Goes on; true when the template has finished (see result()).
  bool step();
  // The output produced and not yet taken.
  std::string& output();
  // After step() returned true: success, or the "templating.exec" error of
  // TemplateSet::execute (what was produced before it stays produced).
  const base::Result<void>& result() const;

 private:
  friend class TemplateSet;
  explicit Execution(std::unique_ptr<detail::Run, detail::RunDeleter> run) : run_(std::move(run)) {}
  std::unique_ptr<detail::Run, detail::RunDeleter> run_;
};

class TemplateSet {
 public:
  // Reads the files in order (paths as given, relative to the working
  // directory) and builds the set. The first file that fails ends the build:
  //   "templating.open"   "open PATH: no such file or directory" (the system's
  //                       error text in lower case: "permission denied", ...)
  //   "templating.read"   "read PATH: is a directory"
  //   "templating.parse"  "template: BASE:LINE: description"
  //   "templating.no_files" when `paths` is empty
  static base::Result<TemplateSet> parse_files(const std::vector<std::string>& paths,
                                               const Limits& limits = {});

  // The same over in-memory sources: (file name as given, text).
  static base::Result<TemplateSet> parse_sources(
      const std::vector<std::pair<std::string, std::string>>& files, const Limits& limits = {});

  // Executes the named template (or the root one) with `data`, appending the
  // output to `out`. Thread-safe on a shared const set. Errors:
  //   "templating.undefined"  no such template (nothing is written)
  //   "templating.escape"     "template: BASE:LINE: reason" (nothing is written)
  //   "templating.exec"       "template: BASE:LINE:COL: in template "NAME", action
  //                           {{...}}: reason" (what was written stays)
  base::Result<void> execute(std::string_view name, const Value& data, std::string& out) const;
  base::Result<void> execute_root(const Value& data, std::string& out) const;

  // Starts executing the named template (or the root one) a piece at a time.
  // The errors that come before any output ("templating.undefined",
  // "templating.escape") are returned here; `data` must outlive the Execution.
  base::Result<Execution> start(std::string_view name, const Value& data,
                                std::size_t flush_at) const;
  base::Result<Execution> start_root(const Value& data, std::size_t flush_at) const;

  // The escaped, immutable form of a template, computed once per set and name
  // (errors as for execute). execute() uses it; exposed for tests and tools.
  base::Result<std::shared_ptr<const detail::Program>> escaped(std::string_view name) const;

  // The name of the root template: the base name of the first file.
  const std::string& root_name() const;
  bool has(std::string_view name) const;

 private:
  TemplateSet() = default;
  friend class SetBuilder;

  std::shared_ptr<const detail::SetData> data_;
  std::shared_ptr<detail::ProgramCache> cache_;  // escaped programs by name, locked inside
};

// Files whose identity (base/file_identity.h) has not changed are taken as
// unchanged by load_files only when their bytes were read at least this long
// after the file's last change, since file time stamps come from a coarse clock.
inline constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(2);

// Like parse_files, but keeps, per thread, the parsed and analysed set of the
// last few path lists and reuses it while every file is what it was. Each call
// looks every file up (one statx(2)); a file whose identity is unchanged since
// its bytes were read, and that had been left alone for `settle` when they
// were, is not read again. Any other file is read in full and compared with
// the bytes held: exactly equal bytes keep their parse. Bytes are kept as
// unchanged only while the descriptor they were read from (a statx of it) is
// the file the look-up found; a file switched in between is read again on the
// next call. So an edited file shows on the next call, and a failure (a
// missing or unreadable file, a parse error) fails exactly as parse_files
// would, on every call.
base::Result<std::shared_ptr<const TemplateSet>> load_files(
    const std::vector<std::string>& paths, const Limits& limits = {},
    std::chrono::nanoseconds settle = kSettleTime);

namespace detail {
// When set, called by load_files with a file's path between its look-up and
// the open that reads it: where tests change the file system to meet that
// window. Never set by the server.
inline void (*after_look_up)(const std::string& path) = nullptr;
}  // namespace detail

}  // namespace templating
