/*
 * Applies the process-wide settings first, then hands the full command line, program name
 * included, to entry::Main and returns its exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/corvane/entry.h"
#include "internal/agent/environment.h"
#include "internal/platform/signals.h"
#include "internal/platform/system.h"

int main(int argc, char** argv) {
  corvane::platform::QuietGRPCUnlessAsked();
  corvane::platform::KeepHeapSmall();
  corvane::platform::IgnoreBrokenPipes();
  std::vector<std::string> args(argv, argv + argc);
  return corvane::entry::Main(args, std::cout, std::cerr, corvane::agent::SystemEnvironment());
}
