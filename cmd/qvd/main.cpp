#include <iostream>
#include <string>
#include <vector>

#include "cmd/qvd/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::qvd::Run(args, {std::cin, std::cout, std::cerr}, qv::qvd::DefaultCommands());
}
