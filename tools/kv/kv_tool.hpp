// veldrun-kv: an admin tool to inspect, back up and restore a database file.
//
//   veldrun-kv dump FILE    every bucket and pair, depth first, in ascending key order:
//                           "b <path> <sequence>" and "k <path> <value>" lines, where <path> is
//                           the lower-case hex of each name from the top down joined by ".",
//                           and <value> the lower-case hex of the value or "-" when empty
//   veldrun-kv check FILE   the consistency check: each problem, then "ok" (exit 0) or exit 1
//   veldrun-kv load FILE    reads a dump on standard input into a new file (never overwrites)
//
// The tool opens the file like the server does, taking its exclusive lock.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "storage/kv/db.hpp"

namespace vd::kvtool {

// Writes the dump of everything the transaction sees.
Error dump(kv::Tx& tx, std::FILE* out);
// Applies a dump read from `in` in the (read-write) transaction.
Error load(kv::Tx& tx, std::FILE* in);
// The whole command line (args without the program name); returns the exit status.
int run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace vd::kvtool
