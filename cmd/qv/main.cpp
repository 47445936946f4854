#include <iostream>
#include <string>
#include <vector>

#include "cmd/qv/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::client::Run(args, 0, std::cout, std::cerr, 1);
}
