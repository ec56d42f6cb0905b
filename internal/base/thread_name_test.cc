#include "internal/base/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::base {
namespace {

TEST(ThreadNameTest, CutsToTheSystemLimitOnCharacterBoundaries) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"heartbeat", "heartbeat"},
      {"bucle principal", "bucle principal"},       // exactly the limit
      {"mostres de recursos", "mostres de recu"},   // cut after ASCII
      {"vigilància de fitxers", "vigilància de "},  // "à" is two bytes, kept whole
      {"escombrades àààà", "escombrades à"},        // a cut inside "à" drops all of it
  };
  for (const Case& c : cases) {
    std::string got = ThreadName(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), kThreadNameMax) << c.in;
  }
}

TEST(ThreadNameTest, NamesTheCallingThreadOnly) {
  const std::string before = CurrentThreadName();
  std::string seen;
  std::thread t([&] {
    SetThreadName("cua d'escaneig-worker");
    seen = CurrentThreadName();
  });
  t.join();
  EXPECT_EQ(seen, "cua d'escaneig-");
  EXPECT_EQ(CurrentThreadName(), before);
}

}  // namespace
}  // namespace corvane::base
