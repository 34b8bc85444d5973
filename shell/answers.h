// The answer writers every handler uses: JSON, the plain-text errors, redirects, health.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/json.h"
#include "shell/request.h"

namespace vesk {

// Content type, status, compact JSON and one line feed.
void writeJson(Response& res, const Json& value, int status = 200);
// A 200 JSON answer sent from encoded bytes that many answers share: owner keeps them alive until
// they are written, and the serving side charges them once however many answers send them.
void writeSharedJson(Response& res, std::string_view encoded, std::shared_ptr<const void> owner);
inline void writeSharedJson(Response& res, std::shared_ptr<const std::string> encoded) {
  std::string_view bytes = *encoded;
  writeSharedJson(res, bytes, std::move(encoded));
}
// 404 "404 page not found\n" as text/plain with nosniff.
void writeNotFound(Response& res);
// A text/plain answer with nosniff: the text and one line feed.
void writePlainError(Response& res, int status, std::string text);
// An empty-bodied status answer (the 405 of routes that refuse with Refusal::Empty).
void writeEmpty(Response& res, int status);
// A redirect to location; GET and HEAD also get a short HTML body with the link.
void writeRedirect(const Request& req, Response& res, const std::string& location, int status);
// A decoded path escaped for a Location header.
std::string escapeLocationPath(std::string_view path);

// The health answer of the given role: the JSON answer conventions, status 200.
void writeHealth(Response& res, std::string_view role);

}  // namespace vesk
