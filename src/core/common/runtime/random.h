#pragma once

/// The process-wide random generators, for choices that need not be secret. Usable from any thread.

namespace vemo {

/// Uniform over [min, max], both ends included.
int random_int(int min, int max);

/// Uniform over [0, 2147483647], from the generator that chooses local UDP ports.
int port_random_generator();

}  // namespace vemo
