// Exception classes of the program. The top-level handler prints an escaped error as its class
// name, ": " and its message, so every class reports the name users see in that line.
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string &msg) : std::runtime_error(msg) {}
  virtual const char *ClassName() const noexcept { return "Exception"; }
};

// Failure of a file operation or of reading a capture file to its end.
class EInOutError : public Exception {
public:
  explicit EInOutError(const std::string &msg) : Exception(msg) {}
  const char *ClassName() const noexcept override { return "EInOutError"; }
};

// A consistency check failed. The message reads "<text> (<unit>, line <n>)".
class EAssertionFailed : public Exception {
public:
  explicit EAssertionFailed(const std::string &msg) : Exception(msg) {}
  const char *ClassName() const noexcept override { return "EAssertionFailed"; }
};

// Builds the message of a failed check: text (or "Assertion failure" when empty), the unit named
// by its folder and file name without extension (derived from the source path), and the line.
std::string AssertionMessage(const char *text, const char *file, int line);

[[noreturn]] void RaiseAssertion(const char *text, const char *file, int line);

// Consistency check: raises EAssertionFailed when cond is false.
#define SEG_ASSERT(cond, text)                                                                     \
  do {                                                                                             \
    if (!(cond)) [[unlikely]]                                                                      \
      RaiseAssertion((text), __FILE__, __LINE__);                                                  \
  } while (0)
