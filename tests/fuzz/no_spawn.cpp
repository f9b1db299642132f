// Linked into the fuzz executables in place of the C library's posix_spawn and posix_spawnp: no
// input may start a program on the machine that runs the fuzzer, whatever commands it manages to
// configure. The callers see the error a missing program gives.
#include <errno.h>
#include <spawn.h>

extern "C" int posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*,
                           const posix_spawnattr_t*, char* const[], char* const[]) {
  return EACCES;
}

extern "C" int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*,
                            const posix_spawnattr_t*, char* const[], char* const[]) {
  return EACCES;
}
