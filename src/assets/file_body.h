// A file's bytes as the body of an answer, sent so that the event loop never
// waits for a disk: a long body goes to sendfile(2) a window at a time, each
// window brought into memory by a worker first when it is not there. A short
// one the transport reads into memory, by reads that do not wait either.
#pragma once

#include <cstdint>

#include "assets/descriptor_cache.h"
#include "http/response_writer.h"
#include "http/task.h"

namespace assets {

// Sends `length` bytes of the open file `fd` from `offset` as the body, as
// ResponseWriter::send_file does. `whole_file`, when not null, says the body
// is the whole file and is its entry in the descriptor cache: a file found in
// memory there is not looked at again before the cache's next tick.
http::Task<bool> send_file_body(http::ResponseWriter& w, int fd, std::uint64_t offset,
                                std::uint64_t length, DescriptorCache::Handle* whole_file);

}  // namespace assets
