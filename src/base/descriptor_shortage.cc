#include "base/descriptor_shortage.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace base {
namespace {

struct Reliefs {
  std::mutex mu;
  std::vector<void (*)()> give_backs;
};

// Never destroyed: a relief may be asked for while the process ends.
Reliefs& reliefs() {
  static Reliefs* r = new Reliefs;
  return *r;
}

}  // namespace

void on_descriptor_shortage(void (*give_back)()) {
  Reliefs& r = reliefs();
  std::lock_guard lock(r.mu);
  if (std::find(r.give_backs.begin(), r.give_backs.end(), give_back) == r.give_backs.end()) {
    r.give_backs.push_back(give_back);
  }
}

void relieve_descriptor_shortage() {
  Reliefs& r = reliefs();
  std::lock_guard lock(r.mu);
  for (auto* give_back : r.give_backs) give_back();
}

}  // namespace base
