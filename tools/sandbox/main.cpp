/*
 * Runs the arguments after the program name through RunCommand and exits with its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tev::sandbox::RunCommand(args, std::cout, std::cerr);
}
