/*
 * Hands the arguments after the program name to Run and exits with the status it returns.
 */
#include <iostream>
#include <string>
#include <vector>

#include "base/process.h"
#include "cmd/qvd/entry.h"

int main(int argc, char** argv) {
  qv::base::SurviveBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::qvd::Run(args, {std::cin, std::cout, std::cerr}, qv::qvd::DefaultCommands());
}
