#include "cmd/client/desktop/linux/session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vesk::client {

namespace {

bool set(const char* value) { return value != nullptr && *value != '\0'; }

bool ourSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

bool sessionBusConceivable(const std::function<const char*(const char*)>& getenv) {
  // An address that is set, even a wrong one, is GLib's to try (and to explain).
  // A display that is set, even to nothing, is GLib's to try autolaunching on.
  if (getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr || getenv("DISPLAY") != nullptr) return true;
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); set(runtime)) return ourSocket(std::string(runtime) + "/bus");
  if (const char* cache = getenv("XDG_CACHE_HOME"); set(cache)) return ourSocket(std::string(cache) + "/bus");
  const char* home = getenv("HOME");
  if (!set(home)) return true;  // GLib would look the home folder up; leave it to GLib
  return ourSocket(std::string(home) + "/.cache/bus");
}

bool systemBusConceivable(const std::function<const char*(const char*)>& getenv, const std::string& socketPath) {
  if (const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS")) return *address != '\0';
  // Anyone's socket: the system bus belongs to the system.
  struct stat st {};
  return ::stat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace vesk::client
