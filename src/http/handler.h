// A request handler: a coroutine that answers one request through its writer.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/task.h"

namespace http {

using Handler = std::function<Task<void>(Request&, ResponseWriter&)>;

}  // namespace http
