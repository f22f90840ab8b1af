/*
 * Notes when each flag's condition last held, and lowers the flag once that is long enough ago.
 */
#include "core/common/runtime/event_flags.h"

namespace vemo {

void event_flags::set(bool condition, unsigned flag)
{
    const bool was_up = is_set(flag);
    if (condition) {
        m_last_true_ms[flag] = now_ms();
        m_up.set(flag);
        if (!was_up) on_set(flag);
        return;
    }
    if (!was_up) return;
    const std::chrono::milliseconds since_true(now_ms() - m_last_true_ms[flag]);
    // If the clock has jumped back by a second or more, the flag comes down at once.
    if (since_true > -1s && since_true < m_hold) return;
    m_up.reset(flag);
    on_clear(flag);
}

}  // namespace vemo
