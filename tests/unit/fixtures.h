// What the unit tests share: calling a router without a network, reading a metrics answer, a
// router served on a local port, a small local server with fixed answers, a scratch folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/client/kernel_state.h"
#include "cmd/client/server_link.h"
#include "shell/json.h"
#include "shell/request.h"
#include "shell/router.h"
#include "shell/serving.h"

namespace vesk::fixtures {


inline std::vector<std::string> keysOf(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& m : obj.members()) keys.push_back(m.first);
  return keys;
}

struct Answer {
  int status;
  std::string body;
};

inline Answer call(const Router& router, std::string method, std::string path, std::string body = "") {
  Request req;
  req.method = std::move(method);
  req.target = path;
  req.path = std::move(path);
  req.body = std::move(body);
  Response res;
  router.serve(req, res);
  return {res.status, res.body.empty() ? std::string(res.staticBody) : res.body};
}

inline Response serve(const Router& router, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.target = path;
  req.path = std::move(path);
  Response res;
  router.serve(req, res);
  return res;
}

// The sample lines of one metric name (label part and value), in answer order.
inline std::vector<std::string> samplesOf(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind(name, 0) == 0 && (line.size() > name.size() && (line[name.size()] == ' ' || line[name.size()] == '{')))
      out.push_back(line.substr(name.size()));
  }
  return out;
}

// UTF-16 code units, written out.
inline std::u16string units(std::initializer_list<char16_t> u) { return std::u16string(u); }

// The version comes from the build (the process tests hold it against CMakeLists.txt).
inline const std::regex kBuildInfo(R"(\{version="\d+\.\d+\.\d+"\} 1)");

// A router served on the first free port from basePort on; dropping it stops the server.
struct LocalServer {
  Server server;
  int port;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

inline Result<LocalServer> serveLocal(const Router& router, std::int64_t basePort, ServeOptions options = {}) {
  auto listener = portSearch(basePort);
  if (!listener) return failure("no free port from " + std::to_string(basePort));
  auto server = serve(*listener, router, std::move(options));
  if (!server) return failure(server.error());
  return LocalServer{std::move(*server), listener->port};
}

// A local server that answers each path with a fixed status and body.
struct FakeServer {
  std::string base;
};

inline FakeServer startFake() {
  static FakeServer fake = [] {
    // Lives until the end of the program, past the server below (statics end in reverse order).
    static Router router;
    auto fixed = [](std::string path, int status, std::string body) {
      router.handle(path, [status, body](const Request&, Response& res) {
        res.status = status;
        res.body = body;
      });
    };
    fixed("/object", 200, R"({"mode":"server","ok":true} trailing)");
    fixed("/null", 200, "null");
    fixed("/empty", 200, "");
    fixed("/array", 200, "[1,2]");
    fixed("/string", 200, R"("text")");
    fixed("/broken", 200, R"({"ok":)");
    fixed("/created", 201, R"({"ok":true})");
    fixed("/missing", 404, R"({"ok":false})");
    fixed("/failing", 500, R"({"ok":true})");
    fixed("/redirect", 302, "");
    // {"authorization": the Authorization header as it arrived, "" without one}.
    router.handle("/authorization", [](const Request& req, Response& res) {
      res.body = encodeJson(Json::map({{"authorization", std::string(req.header("Authorization"))}}));
    });
    // Serves for the rest of the test program, and is stopped as it ends.
    static Result<LocalServer> local = serveLocal(router, 30000 + static_cast<int>(std::random_device{}() % 20000));
    return local ? FakeServer{local->base()} : FakeServer{};
  }();
  return fake;
}

inline std::string scratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-os-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

}  // namespace vesk::fixtures
