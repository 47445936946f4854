/*
 * Hands the arguments after the program name to Run and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "base/process.h"
#include "cmd/qv/run.h"

int main(int argc, char** argv) {
  qv::base::SurviveBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::client::Run(args, 0, std::cout, std::cerr, 1);
}
