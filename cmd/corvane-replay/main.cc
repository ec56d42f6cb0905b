// corvane-replay FILE|DIR...: replays exported event logs through the collector's parser.
#include <iostream>

#include "cmd/corvane-replay/replay.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The IOA detector plugs in here: pass its Analyze as the last argument of Main.
  return corvane::replay::Main(args, std::cout, std::cerr);
}
