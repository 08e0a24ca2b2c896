/*
 * Builds the message of a failed consistency check and throws it as EAssertionFailed; UnitName
 * reduces __FILE__ to a unit name by cutting an optional build-time source root prefix and the
 * extension.
 */
#include "base/base_exceptions.h"

#include <cstdio>
#include <cstring>

namespace {

// "/src/segscope/analysis/class_conversationstore_tcpcheck.cpp" -> "analysis/class_conversationstore_tcpcheck"
std::string UnitName(const char *file) {
  std::string path = file ? file : "";
#ifdef SEGSCOPE_SOURCE_ROOT
  const std::string root = SEGSCOPE_SOURCE_ROOT;
  if (path.compare(0, root.size(), root) == 0)
    path.erase(0, root.size());
#endif
  const auto dot = path.find_last_of('.');
  const auto slash = path.find_last_of('/');
  // The dot counts only when it follows the last slash, so a dot in a folder name never cuts the
  // path.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    path.erase(dot);
  return path;
}

} // namespace

std::string AssertionMessage(const char *text, const char *file, int line) {
  const char *shown = (text && *text) ? text : "Assertion failure";
  return std::string(shown) + " (" + UnitName(file) + ", line " + std::to_string(line) + ")";
}

void RaiseAssertion(const char *text, const char *file, int line) {
  throw EAssertionFailed(AssertionMessage(text, file, line));
}
