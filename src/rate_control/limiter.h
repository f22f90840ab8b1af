#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rate_control/arq_pacer.h"
#include "rate_control/bitrate_rule.h"
#include "rate_control/congestion_meter.h"
#include "rate_control/limit_listener.h"
#include "rate_control/limiter_options.h"
#include "rate_control/limiter_report.h"
#include "rate_control/packet_rate_rule.h"
#include "rate_control/rate_targets.h"

namespace vemo {

class dual_rate_control;
struct rate_policy_options;

/// The send-rate limit of one connection. It admits datagrams against a budget that grows with the time since
/// the limit last changed, and it recomputes the limit from each receiver report.
///
/// Every decision gets a new flow id, which the sink stamps into its packets and the receiver echoes. A
/// report with an older id describes traffic from before the decision and is ignored.
///
/// Owned by a sink. It has no lock: every call is made under the sink mutex.
class limiter {
public:
    using options = limiter_options;

    /// A datagram as the limiter counts it.
    struct packet {
        int bytes = 0;
        bool arq = false;
        bool fec = false;
    };

    enum class admission {
        granted,  ///< The packet has been counted.
        refused,  ///< There is no room. A sink that sends it anyway calls count_sent.
        paced,    ///< The policy holds this resend back, and the sink must not overrule that.
    };

    /// Both in packets/s.
    struct packet_rates {
        std::uint32_t limit = 0;
        std::uint32_t measured = 0;
    };

    /// The rate factor that stands for 100 %.
    static constexpr std::uint32_t full_rate = 10'000;

    explicit limiter(options settings);
    /// Parks the policy, if any, for the stream's next limiter.
    ~limiter();
    limiter(const limiter&) = delete;
    limiter& operator=(const limiter&) = delete;

    /// The listener is not owned and may be null.
    void set_listener(limit_listener* listener) { m_listener = listener; }

    /// Lets the stream's own policy file steer the limit. On failure no policy is attached.
    bool load_stream_policy(const std::string& file, int max_overhead, bool learn);
    /// The same with a copy of the default policy, which the process reads once. Failure changes nothing.
    bool load_default_policy(const std::string& file, int max_overhead, bool learn);

    /// A packet of weight n needs room for n - 1 times its size, so that repair traffic yields to media.
    admission can_send(const packet& datagram, int weight);
    /// Counts a packet that leaves without a grant.
    void count_sent(const packet& datagram);
    /// Takes back a counted packet whose send failed.
    void uncount_sent(const packet& datagram);

    /// Takes a receiver report and returns the flow id now in force. `congestion` is written when the report
    /// gets as far as being measured; with external_congestion it is read instead.
    std::uint8_t update(const limiter_report& report, congestion_report& congestion);
    /// Lowers the limits because reports are missing.
    void decay_limit();
    /// Applies the receiver's cap from the next step on; 0 lifts it. `irregular` is only logged.
    void update_config(bool irregular, std::uint32_t max_bitrate);
    /// Starts a new budget window and forgets what was measured about the path.
    void reset();

    /// Scales the budget, from a tenth to full_rate. Below full_rate the limit is locked.
    void set_rate(std::uint32_t rate_times_10000);
    void set_rate_fraction(float fraction);
    /// Takes a tenth off the rate factor.
    void reduce_rate();
    /// A locked limit reaches the limit cache only when the path is congested.
    void lock_limit() { m_lock = true; }
    void unlock_limit() { m_lock = false; }

    /// From 0 to 7.
    std::uint8_t expected_flow() const { return m_expected_flow; }
    bool is_live() const { return m_options.live; }
    /// Whether the last report of a live stream pointed down.
    bool is_congested() const { return m_congested; }
    /// In packets/s.
    std::uint32_t get_limit() const { return m_limit; }
    std::uint64_t get_bitrate_limit() const { return m_targets.bitrate_limit; }
    packet_rates get_packet_rates() const { return {m_limit, m_send_packet_rate}; }

private:
    static constexpr std::uint32_t flow_count = 8;

    /// What was sent and refused since the limit last changed, and the budget as last computed.
    struct budget_window {
        std::int64_t start_ms = 0;
        std::int64_t sent = 0;
        std::int64_t bytes_sent = 0;
        std::int64_t sent_arq = 0;
        std::int64_t sent_fec = 0;
        std::int64_t arq_blocked = 0;
        std::int64_t fec_blocked = 0;
        std::int64_t allowed = 0;
        std::int64_t bytes_allowed = 0;
    };

    void update_limit(std::uint32_t limit, std::int64_t now_ms);
    void advance_flow();
    void notify_listener(bool had_drops);
    rate_policy_options policy_options(int max_overhead, bool learn) const;

    // limiter_admission.cpp
    void count(const packet& datagram, int packets);
    bool fits_budget(const packet& datagram, int weight) const;
    void refresh_budget(std::int64_t elapsed_ms);
    admission admit_by_budget(const packet& datagram, int weight, std::int64_t elapsed_ms);
    admission admit_by_policy(const packet& datagram, std::int64_t now_us);
    void count_blocked(const packet& datagram);
    std::string describe_refusal(const packet& datagram) const;

    // limiter_update.cpp
    void store_report(const report_interval& interval);
    void measure_send_rate(report_interval& interval);
    std::uint32_t effective_flow(const report_interval& interval) const;
    bool is_idle(const report_interval& interval) const;
    bool is_current(const report_interval& interval) const;
    void take_samples(report_interval& interval);
    std::string describe(const report_interval& interval) const;
    bool is_too_soon(const report_interval& interval, const std::string& statistics) const;
    void decide(const report_interval& interval, const std::string& statistics);
    rate_direction decide_live(const report_interval& interval, const std::string& statistics);
    void consult_policy(const report_interval& interval, const std::string& statistics);

    const options m_options;
    const log_tag m_tag;
    limit_listener* m_listener = nullptr;

    rate_targets m_targets;
    std::uint32_t m_limit = 1;
    std::uint32_t m_send_packet_rate = 1;
    std::uint32_t m_rate_times_10000 = full_rate;
    bool m_lock = false;
    bool m_congested = false;
    bool m_grant_next = true;
    budget_window m_window;

    std::uint8_t m_expected_flow = 0;
    receiver_report m_last_report;
    std::int64_t m_last_report_ms = 0;

    congestion_meter m_meter;
    bitrate_rule m_bitrate_rule;
    packet_rate_rule m_packet_rate_rule;
    arq_pacer m_arq_pacer;
    std::shared_ptr<dual_rate_control> m_policy;
    std::string m_policy_file;
};

}  // namespace vemo
