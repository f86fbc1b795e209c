// The service's own start-up with the paths and address of a test:
//   lumora_fault_service DATABASE_PATH LOG_DIR LISTEN_ADDRESS
// Everything else is as the service runs it.
#include <cstdio>

#include "cmd/lumora/app.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATABASE_PATH LOG_DIR LISTEN_ADDRESS\n", argv[0]);
    return 2;
  }
  lumora::app::Options options = lumora::app::DefaultOptions();
  options.database_path = argv[1];
  options.log.LogDir = argv[2];
  options.listen_address = argv[3];
  return lumora::app::Run(options);
}
