#include <cstdio>
#include <string>
#include <vector>

#include "cmd/cobblewisp/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return cw::cmd::dispatch(args);
}
