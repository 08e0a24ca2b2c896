// Diagnostic logging facility. It is created disabled at start-up and nothing in the program
// enables it, so it never changes what the program prints. Callers on hot paths use the
// SEG_LOG_* macros, which evaluate their message expression only when logging is enabled.
#pragma once

#include <string>
#include <string_view>

enum tLogLevel { llVerbose, llWarning, llError, llFatal };

class tLogSession {
public:
  explicit tLogSession(std::string name) : priv_Name(std::move(name)) {}

  const std::string &Name() const { return priv_Name; }
  bool isOn() const;

  void LogVerbose(std::string_view msg) { if (isOn()) emit(llVerbose, msg); }
  void LogWarning(std::string_view msg) { if (isOn()) emit(llWarning, msg); }
  void LogError(std::string_view msg) { if (isOn()) emit(llError, msg); }
  void LogFatal(std::string_view msg) { if (isOn()) emit(llFatal, msg); }
  void EnterMethod(std::string_view method) { if (isOn()) emitMethod(true, method); }
  void LeaveMethod(std::string_view method) { if (isOn()) emitMethod(false, method); }

private:
  void emit(tLogLevel level, std::string_view msg);
  void emitMethod(bool enter, std::string_view method);
  std::string priv_Name;
};

class tLogFacility {
public:
  tLogFacility() = default;
  // Set once by the entry point; kept for the log's application name.
  std::string AppName;
  // The connection the facility would use when enabled.
  std::string Connections = "pipe(reconnect=true, reconnect.interval=1s)";
  bool Enabled = false;
};

tLogFacility &Si();
// The program's one session, "Main".
tLogSession &SiMain();

// Enter/leave trace for the scope of one method.
class tLogMethodScope {
public:
  tLogMethodScope(tLogSession &s, std::string_view method) : priv_Session(s), priv_Method(method) {
    priv_Session.EnterMethod(priv_Method);
  }
  ~tLogMethodScope() { priv_Session.LeaveMethod(priv_Method); }
  tLogMethodScope(const tLogMethodScope &) = delete;
  tLogMethodScope &operator=(const tLogMethodScope &) = delete;

private:
  tLogSession &priv_Session;
  std::string_view priv_Method;
};

#define SEG_LOG_VERBOSE(expr) do { if (SiMain().isOn()) SiMain().LogVerbose(expr); } while (0)
#define SEG_LOG_WARNING(expr) do { if (SiMain().isOn()) SiMain().LogWarning(expr); } while (0)
#define SEG_LOG_ERROR(expr) do { if (SiMain().isOn()) SiMain().LogError(expr); } while (0)
#define SEG_LOG_FATAL(expr) do { if (SiMain().isOn()) SiMain().LogFatal(expr); } while (0)
#define SEG_LOG_METHOD(name) tLogMethodScope seg_log_scope_(SiMain(), name)
