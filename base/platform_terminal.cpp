// The width of a terminal from the kernel (TIOCGWINSZ), or from COLUMNS as shells export it.
#include "base/platform_terminal.h"

#include <cstdlib>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

int TerminalColumns(int Fd) {
  if (::isatty(Fd) != 0) {
    winsize size{};
    if (::ioctl(Fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  }
  if (const char *columns = std::getenv("COLUMNS")) {
    int value = 0;
    for (const char c : std::string_view(columns)) {
      if (c < '0' || c > '9' || value > 100000) return 0;
      value = value * 10 + (c - '0');
    }
    return value;
  }
  return 0;
}
