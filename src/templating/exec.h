// Execution of an escaped Program: walks the trees with the data, evaluates
// actions and writes text and escaped values into a string, either in one go
// or a piece at a time (a Run), pausing whenever enough output has gathered.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "templating/analyze.h"
#include "templating/template_set.h"
#include "templating/value.h"

namespace templating::detail {

// Appends the output of `prog` run with `data` to `out`. On failure (token
// "templating.exec") what was written so far stays in `out`; the message names
// the file, line and column, the template and the action that failed.
base::Result<void> run(const Program& prog, const Value& data, std::string& out);

// An execution that stops whenever at least `flush_at` bytes of output wait,
// so the caller can send them before more is produced. What waits never grows
// much past `flush_at` (by at most one slice of text or of an escaped value),
// whatever the size of the template's output or of the values it prints.
class Run;
struct RunDeleter;  // template_set.h
using RunPtr = std::unique_ptr<Run, RunDeleter>;

// `data` must outlive the Run; the program is kept alive by it.
// Execution (template_set.h) steps it and takes its output and outcome.
RunPtr start_run(std::shared_ptr<const Program> prog, const Value& data, std::size_t flush_at);

}  // namespace templating::detail
