#include <iostream>
#include <string>
#include <vector>

#include "cmd/corvane/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return corvane::entry::Main(args, std::cout, std::cerr);
}
