/*
 * Runs the database tool with the arguments after the program name and the standard streams, and
 * exits with its status.
 */
#include <cstdio>

#include "tools/kv/kv_tool.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vd::kvtool::run(args, stdin, stdout, stderr);
}
