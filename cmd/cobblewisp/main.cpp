/*
 * Keeps freed memory first, then hands the arguments, without the program name, to the dispatcher.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/cobblewisp/dispatch.h"
#include "internal/base/allocator.h"

int main(int argc, char** argv) {
  cw::KeepFreedMemory();
  std::vector<std::string> args(argv + 1, argv + argc);
  return cw::cmd::dispatch(args);
}
