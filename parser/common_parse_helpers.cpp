#include "parser/common_parse_helpers.h"

std::string BytesAsText(const std::uint8_t *Source, std::int32_t Count) {
  std::string out;
  if (!Source || Count <= 0) return out;
  std::int32_t n = 0;
  while (n < Count && Source[n] != 0) ++n;
  out.assign(reinterpret_cast<const char *>(Source), static_cast<std::size_t>(n));
  return out;
}
