#include "base/class_logging.h"

tLogFacility &Si() {
  static tLogFacility facility;
  return facility;
}

tLogSession &SiMain() {
  static tLogSession session("Main");
  return session;
}

bool tLogSession::isOn() const { return Si().Enabled; }

// The facility has no sink on this platform: enabled or not, a message goes nowhere visible.
void tLogSession::emit(tLogLevel, std::string_view) {}
void tLogSession::emitMethod(bool, std::string_view) {}
