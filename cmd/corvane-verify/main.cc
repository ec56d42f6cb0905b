// corvane-verify [--roots PEM]... [--revocation] [--no-system-roots] FILE...
#include <iostream>

#include "cmd/corvane-verify/verify.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::verifycmd::Main(args, std::cout, std::cerr, corvane::base::SystemClock());
}
