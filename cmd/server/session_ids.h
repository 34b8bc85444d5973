// Session ids: the safe set a create must keep to, and the id a create that brought none gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::server {

// Bounds of a record: a create past one is refused and stores nothing. The client sends an id of
// 22 bytes, its host name and "vesk-client".
inline constexpr std::size_t kMaxSessionIdBytes = 128;
inline constexpr std::size_t kMaxSessionNameBytes = 256;
inline constexpr std::size_t kMaxSessionKindBytes = 64;

// Letters, digits and - _ . : @ only, and neither "." nor "..": such an id is one path segment that
// the heartbeat and close paths give back unchanged.
bool validSessionId(std::string_view id);

// Base 36 with digits 0-9a-z, no sign or leading zeros.
std::string base36(std::uint64_t v);
// The id of a create that brought none: the current Unix time in nanoseconds, base 36.
std::string generatedId();

}  // namespace vesk::server
