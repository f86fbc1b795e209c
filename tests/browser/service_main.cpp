// lumora-browser-service <listen address> <data directory>: the service's own start-up (the
// same steps and order as the lumora program) with a listen address and data paths of the
// caller's choosing, so that browser tests run on a free loopback port and leave the fixed
// /vsmapp/var of a real installation alone.
#include <cstdio>
#include <string>

#include "cmd/lumora/app.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <listen address> <data directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[2];
  lumora::app::Options options = lumora::app::DefaultOptions();
  options.listen_address = argv[1];
  options.log.LogDir = dir + "/logs";
  options.database_path = dir + "/lumora.db";
  return lumora::app::Run(options);
}
