// What the client remembers across starts: the server it was last connected to and whether it
// was left connected, in a small settings file of the user's (the password, if any, only in the
// system's secret store), and the server an administrator set for every user of the machine.
// At start the client connects there by itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "cmd/client/kernel_state.h"
#include "shell/mutex.h"
#include "shell/result.h"

namespace vesk::client {

// The settings file: {"connected":true,"server":"https://alice@fleet.example"}, the address
// with its user but never a password.
struct StoredSettings {
  std::string server;
  bool connected = false;
  friend bool operator==(const StoredSettings&, const StoredSettings&) = default;
};
inline constexpr std::size_t kSettingsLimit = 16384;

// <configuration folder>/VESK-Shell/client.json, "" when the user has no configuration folder.
std::string settingsFile();
// The settings in the file; nullopt when there is none; a failure when it cannot be read or is
// not such an object (the client then starts as if it had none).
Result<std::optional<StoredSettings>> readSettings(const std::string& file);
std::string encodeSettings(const StoredSettings& settings);
// Replaces the file in one step (its folder made private to the user first).
Status writeSettings(const std::string& file, const StoredSettings& settings);

// The server an administrator set for every user: the "server=" line of the first
// VESK-Shell/client.conf in the system's configuration folders (/etc/xdg on Linux); `source`
// gets that file's path.
std::optional<std::string> administratorServer(std::string* source = nullptr);

// The address as it is remembered and as it keys the secret store: the shown form without the
// masked password ("https://alice:***@host" gives "https://alice@host").
std::string rememberedAddress(const std::string& shown);
// The shown form of a remembered address whose password the store gave back.
std::string withMaskedPassword(const std::string& remembered);

// Page notices: the store took no password, or gave none back.
inline constexpr const char* kPasswordNotKept =
    "系统密钥环不可用: 密码没有保存，下次启动后需要重新输入带密码的服务器地址。";
inline constexpr const char* kPasswordNeeded = "没有取回已保存的密码: 请重新输入带密码的服务器地址后连接。";

// Where the client starts: the server to connect to and whether to connect at once.
struct StartPlan {
  std::optional<ServerAddress> server;
  bool connect = false;
  std::string notice;  // for the page, when the password must be typed again
};
// `named` is -server's address, else the administrator's (a password in it was refused before);
// it wins over the remembered one and connects unless the user left that same server
// disconnected. Without it, the remembered server connects when it was left connected. A login
// gets its password from `password` (the secret store), and without one the client waits for it
// to be typed.
StartPlan planStart(const std::optional<std::string>& named, const std::optional<StoredSettings>& stored,
                    const std::function<std::optional<std::string>(const std::string& key)>& password);

// Keeps what the kernel remembers: on a thread of its own, the newest state only, the settings
// file and the password in the store. The tray's look follows the state through `look`.
class Rememberer final : public KernelObserver {
 public:
  // An empty `file` keeps nothing (no configuration folder). The kernel outlives this object.
  Rememberer(KernelState& kernel, std::string file, std::function<void(ConnectionState)> look);
  void stateChanged(ConnectionState state) override;
  void remember(const RememberedState& state) override EXCLUDES(mu_);
  // The last settings written (before the worker starts: those read at start).
  void startFrom(const std::optional<StoredSettings>& stored);

 private:
  void run() EXCLUDES(mu_);

  KernelState& kernel_;
  const std::string file_;
  std::function<void(ConnectionState)> look_;
  Mutex mu_;
  CondVar cv_;
  std::optional<RememberedState> pending_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  // The worker's own, once it runs (before: main's).
  std::optional<StoredSettings> written_;
  std::optional<std::string> keptSecret_;  // key + "\n" + password last stored
};

}  // namespace vesk::client
