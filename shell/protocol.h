// The paths of the presence protocol between a client and a server: the server's routes answer
// them, the client calls them. Both programs also answer "/health" (shell/static_files.cpp).
#pragma once

#include <string>
#include <string_view>

namespace vesk::protocol {

// The health answer (writeHealth in shell/answers.h).
inline constexpr std::string_view kHealth = "/health";
// POST creates a session, GET lists them.
inline constexpr std::string_view kSessions = "/api/presence/sessions";
// kSessionPrefix + id: one session (DELETE ends it); + kHeartbeat: its heartbeat.
inline constexpr std::string_view kSessionPrefix = "/api/presence/sessions/";
inline constexpr std::string_view kHeartbeat = "/heartbeat";

inline std::string SessionPath(std::string_view id) { return std::string(kSessionPrefix) + std::string(id); }
inline std::string heartbeatPath(std::string_view id) { return SessionPath(id) + std::string(kHeartbeat); }

}  // namespace vesk::protocol
