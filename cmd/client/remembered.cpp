#include "cmd/client/remembered.h"

#include <system_error>
#include <thread>

#include "shell/log.h"
#include "shell/os/files.h"
#include "shell/os/paths.h"
#include "shell/os/secret_store.h"
#include "shell/text.h"

namespace vesk::client {

namespace {

constexpr const char* kFolder = "VESK-Shell";
constexpr const char* kAdministratorFile = "client.conf";

// Where the masked password sits in a shown address: ":***" right before the authority's '@'.
std::size_t maskedPasswordAt(const std::string& shown) {
  const auto sep = shown.find("://");
  if (sep == std::string::npos) return std::string::npos;
  const auto end = std::min(shown.find_first_of("/?#", sep + 3), shown.size());
  const auto at = shown.rfind('@', end);
  const std::string mask = std::string(":") + kMaskedPassword;
  if (at == std::string::npos || at < sep + 3 + mask.size()) return std::string::npos;
  const auto colon = shown.find(':', sep + 3);
  return colon == at - mask.size() && shown.compare(colon, mask.size(), mask) == 0 ? colon : std::string::npos;
}

std::string labelFor(const std::string& key) { return "VESK Shell: server password for " + key; }

}  // namespace

std::string settingsFile() {
  std::string config = os::userConfigDir();
  if (config.empty()) return {};
  return os::joinPath(os::joinPath(config, kFolder), "client.json");
}

Result<std::optional<StoredSettings>> readSettings(const std::string& file) {
  auto text = os::readSmallFile(file, kSettingsLimit);
  if (!text) return failure(text.error());
  if (!*text) return std::optional<StoredSettings>();
  auto value = decodeFirstJson(**text);
  if (!value || !value->isObject()) return failure(file + ": not a settings object");
  StoredSettings s;
  const Json* server = value->find("server");
  const Json* connected = value->find("connected");
  if (!server || !server->isString() || (connected && !connected->isBool()))
    return failure(file + ": not a settings object");
  s.server = server->str();
  s.connected = connected && connected->boolean();
  return std::optional<StoredSettings>(std::move(s));
}

std::string encodeSettings(const StoredSettings& s) {
  return encodeJson(Json::map({{"connected", s.connected}, {"server", s.server}})) + "\n";
}

Status writeSettings(const std::string& file, const StoredSettings& s) {
  if (auto made = os::makePrivateDir(os::dirName(file)); !made) return made;
  return os::replaceFileContent(file, encodeSettings(s));
}

std::optional<std::string> administratorServer(std::string* source) {
  for (const std::string& dir : os::systemConfigDirs()) {
    const std::string path = os::joinPath(os::joinPath(dir, kFolder), kAdministratorFile);
    auto text = os::readSmallFile(path, kSettingsLimit);
    if (!text || !*text) continue;
    std::string_view rest = **text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = trimSpace(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.empty() || line[0] == '#') continue;
      const auto eq = line.find('=');
      if (eq == std::string_view::npos || trimSpace(line.substr(0, eq)) != "server") continue;
      std::string value(trimSpace(line.substr(eq + 1)));
      if (value.empty()) continue;
      if (source) *source = path;
      return value;
    }
  }
  return std::nullopt;
}

std::string rememberedAddress(const std::string& shown) {
  const auto at = maskedPasswordAt(shown);
  if (at == std::string::npos) return shown;
  return shown.substr(0, at) + shown.substr(at + 1 + std::string(kMaskedPassword).size());
}

std::string withMaskedPassword(const std::string& remembered) {
  const auto sep = remembered.find("://");
  if (sep == std::string::npos) return remembered;
  const auto end = std::min(remembered.find_first_of("/?#", sep + 3), remembered.size());
  const auto at = remembered.rfind('@', end);
  if (at == std::string::npos || at < sep + 3) return remembered;
  return remembered.substr(0, at) + ":" + kMaskedPassword + remembered.substr(at);
}

StartPlan planStart(const std::optional<std::string>& named, const std::optional<StoredSettings>& stored,
                    const std::function<std::optional<std::string>(const std::string& key)>& password) {
  StartPlan plan;
  std::string address;
  if (named) {
    auto split = splitLogin(*named);
    if (!split) return plan;
    address = rememberedAddress(split->shown);
    // The user's own disconnect from this very server is kept; any other server connects.
    plan.connect = !(stored && !stored->connected && stored->server == address);
  } else if (stored) {
    address = stored->server;
    plan.connect = stored->connected;
  } else {
    return plan;
  }
  auto split = splitLogin(address);
  if (!split) return StartPlan{};
  ServerAddress server{split->shown, split->login};
  if (server.login) {
    if (auto kept = password(address)) {
      server.login->password = *kept;
      server.shown = withMaskedPassword(address);
    } else if (plan.connect) {
      plan.connect = false;
      plan.notice = kPasswordNeeded;
    }
  }
  plan.server = std::move(server);
  return plan;
}

Rememberer::Rememberer(KernelState& kernel, std::string file, std::function<void(ConnectionState)> look)
    : kernel_(kernel), file_(std::move(file)), look_(std::move(look)) {}

void Rememberer::startFrom(const std::optional<StoredSettings>& stored) { written_ = stored; }

void Rememberer::stateChanged(ConnectionState state) {
  if (look_) look_(state);
}

void Rememberer::remember(const RememberedState& state) {
  MutexLock lock(mu_);
  pending_ = state;
  if (!started_) {
    started_ = true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      started_ = false;  // tried again at the next change
    }
  }
  cv_.notifyAll();
}

// The newest state wins: a burst of changes writes the file once. The password goes to the
// store before the file names its server, so a file never points at a password not yet kept.
void Rememberer::run() {
  for (;;) {
    RememberedState state;
    {
      MutexLock lock(mu_);
      while (!pending_) cv_.wait(mu_);
      state = std::move(*pending_);
      pending_.reset();
    }
    const std::string address = rememberedAddress(state.server.shown);
    const auto& login = state.server.login;
    if (state.connected && login && !login->password.empty()) {
      const std::string kept = address + "\n" + login->password;
      if (keptSecret_ != kept) {
        if (auto stored = os::storeSecret(address, labelFor(address), login->password); !stored) {
          logf("the password for %s could not be kept: %v", loggedValue(address), loggedValue(stored.error()));
          kernel_.setNotice(kPasswordNotKept);
        } else {
          keptSecret_ = kept;
          kernel_.setNotice("");
        }
      }
    }
    if (file_.empty()) continue;
    StoredSettings settings{address, state.connected};
    if (written_ == settings) continue;
    if (auto wrote = writeSettings(file_, settings); !wrote)
      logf("settings could not be written: %v", loggedValue(wrote.error()));
    else
      written_ = settings;
  }
}

}  // namespace vesk::client
