// Exit status 0 when is_own_binary holds for the argument, 1 when not, 2 on misuse.
#include "kuvo-catalogue/own_binary.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return kuvo_catalogue::is_own_binary(argv[1]) ? 0 : 1;
}
