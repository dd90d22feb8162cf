// Running out of descriptors. Whatever keeps descriptors open that it could
// close (a cache of open files) registers a way to close them; whatever fails
// to get one (open, accept) for want of descriptors asks for them back and
// tries once more. Plain code: no locks are held while a relief runs but the
// registry's own.
#pragma once

#include <cerrno>

namespace base {

// Adds `give_back` to what relieve_descriptor_shortage calls. Registering the
// same function again changes nothing.
void on_descriptor_shortage(void (*give_back)());

// Calls every registered give_back: the process, or the system, has run out
// of descriptors.
void relieve_descriptor_shortage();

// EMFILE (this process's limit) or ENFILE (the system's).
inline bool is_descriptor_shortage(int err) {
  return err == EMFILE || err == ENFILE;
}

// `call()` (an open, an accept: a descriptor or -1 with errno set), and once
// more after the descriptors that can be given back were, when it failed for
// want of descriptors. errno is that of the last call.
template <typename Call>
int retry_after_relief(Call&& call) {
  const int fd = call();
  if (fd >= 0 || !is_descriptor_shortage(errno)) return fd;
  relieve_descriptor_shortage();
  return call();
}

}  // namespace base
