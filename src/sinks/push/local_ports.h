#pragma once

/// The local UDP ports of the push sessions that are given none: 30001 to 40000 without 37710, a range that
/// every session of the process shares, and other programs too. Any thread may call these.

#include <cstdint>
#include <functional>
#include <optional>

namespace vemo {

/// What became of one try to bind a port.
enum class port_bind { bound, in_use, failed };

/// The ports tried one after the other, from where the process-wide sequence stands.
constexpr int consecutive_port_tries = 11;
/// The ports tried after those, each drawn at random from the whole range.
constexpr int scattered_port_tries = 89;

/// The next port of the sequence that every session of the process shares. Each call takes a port of its
/// own; after 40000 comes 30001.
std::uint16_t choose_local_port();

/// Binds a port through `bind`: the next ones of the sequence, then ones drawn at random. Any failure moves
/// on to the next port of the sequence; the ports drawn at random follow only when all of those were in use,
/// and among them any other failure ends it at once. A port found at random becomes the place from which the
/// sequence goes on, since the ports after the sequence's own were taken. Gives the port that is bound, or
/// nothing.
std::optional<std::uint16_t> bind_in_local_range(const std::function<port_bind(std::uint16_t)>& bind);

}  // namespace vemo
