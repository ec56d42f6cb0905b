#include "internal/base/thread_name.h"

#include <pthread.h>

namespace corvane::base {

std::string ThreadName(std::string_view name) {
  if (name.size() <= kThreadNameMax) {
    return std::string(name);
  }
  size_t n = kThreadNameMax;
  // Back off over continuation bytes (10xxxxxx) to the start of the sequence that was cut.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) {
    --n;
  }
  return std::string(name.substr(0, n));
}

void SetThreadName(std::string_view name) {
  (void)pthread_setname_np(pthread_self(), ThreadName(name).c_str());
}

std::string CurrentThreadName() {
  char buf[kThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) {
    return std::string();
  }
  return std::string(buf);
}

}  // namespace corvane::base
