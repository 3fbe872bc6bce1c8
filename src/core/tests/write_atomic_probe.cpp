// Writes one file with write_file_atomic, for the test that watches its system calls.
#include "src/core/files/write_file_atomic.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return kuvo_client::write_file_atomic(argv[1], "bytes") ? 0 : 1;
}
