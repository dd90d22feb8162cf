// A request handler: a coroutine that answers one request through its writer.
#pragma once

#include <functional>

#include "server/request.h"
#include "server/response_writer.h"
#include "server/task.h"

namespace server {

using Handler = std::function<Task<void>(Request&, ResponseWriter&)>;

}  // namespace server
