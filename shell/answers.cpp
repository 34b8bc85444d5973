#include "shell/answers.h"

#include <cctype>
#include <ctime>

#include "shell/timefmt.h"

namespace vesk {

void writeJson(Response& res, const Json& value, int status) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.body.clear();
  appendJson(res.body, value);
  res.body.push_back('\n');
}

void writePlainError(Response& res, int status, std::string text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::move(text) + "\n";
}

void writeNotFound(Response& res) { writePlainError(res, 404, "404 page not found"); }

void writeEmpty(Response& res, int status) {
  res.status = status;
  res.body.clear();
  res.staticBody = {};
  res.bodyOwner.reset();
}

std::string escapeLocationPath(std::string_view p) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
    }
  }
  return out;
}

void writeRedirect(const Request& req, Response& res, const std::string& location, int status) {
  res.status = status;
  res.setHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    std::string href;
    for (char c : location) {
      if (c == '&') href += "&amp;";
      else if (c == '<') href += "&lt;";
      else if (c == '>') href += "&gt;";
      else if (c == '"') href += "&#34;";
      else if (c == '\'') href += "&#39;";
      else href.push_back(c);
    }
    res.body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
  }
}

void writeSharedJson(Response& res, std::string_view encoded, std::shared_ptr<const void> owner) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.status = 200;
  res.body.clear();
  res.staticBody = encoded;
  res.bodyOwner = std::move(owner);
}

void writeHealth(Response& res, std::string_view role) {
  // The health object ("mode", "ok", "real", "shell", "time": already in key order), written
  // straight into the body without building a tree, once per second and thread: probes come
  // far more often.
  struct Kept {
    std::time_t second = -1;
    std::string role;
    std::string body;
  };
  thread_local Kept kept;
  const std::time_t now = std::time(nullptr);
  if (now != kept.second || kept.role != role) {
    kept.body = "{\"mode\":";
    appendJsonString(kept.body, role);
    kept.body += ",\"ok\":true,\"real\":false,\"shell\":true,\"time\":";
    appendJsonString(kept.body, rfc3339(localTime(now)));
    kept.body += "}\n";
    kept.role = role;
    kept.second = now;
  }
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.status = 200;
  res.body = kept.body;
}

}  // namespace vesk
