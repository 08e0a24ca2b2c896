/*
 * Prints the program's version line to standard output and exits with status zero.
 */
#include <cstdio>

int main() {
  std::puts("SegScope Version 0.2");
  return 0;
}
