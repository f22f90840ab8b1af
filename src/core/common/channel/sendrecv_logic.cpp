/*
 * Gives control packets numbering, encryption, resends and replies on top of a derived class's
 * `send_packet`. An outgoing request gets a sequence number and an entry in `m_pending`, which a
 * reply with that number or the deadline removes; until then a timer resends it if its kind is
 * `request`. An incoming request goes to the owner, and the reply is kept in `m_saved_replies`, so
 * that a repeat is answered without asking the owner again. `m_mutex` guards both maps, the owner
 * and the timer state, and is released before the owner or `send_packet` is called.
 */
#include "core/common/channel/sendrecv_logic.h"

#include "core/common/runtime/fragment_list.h"
#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

constexpr auto resend_interval = 150ms;
constexpr auto idle_interval = 1000ms;
constexpr auto saved_reply_lifetime = 10'000ms;

bool has_header(const buffer_handle& packet)
{
    return packet && packet.size() >= packet_header_size;
}

void write_header(const buffer_handle& packet, const sendrecv_packet_header& header)
{
    byte_writer out(packet.bytes());
    header.encode(out);
}

/// A reply's kind is two above its request's, also for kinds that we do not know.
control_kind reply_kind(control_kind request)
{
    return static_cast<control_kind>(static_cast<std::uint16_t>(request) + 2);
}

}  // namespace

sendrecv_logic::sendrecv_logic(io_context& io, bool serialize_receive)
    : m_io(io), m_serialize_receive(serialize_receive), m_timer(io)
{
    VEMO_LOG(debug, general) << "sendrecv_logic::sendrecv_logic this=" << this;
}

sendrecv_logic::~sendrecv_logic()
{
    VEMO_LOG(debug, general) << "sendrecv_logic::~sendrecv_logic this=" << this;
}

bool sendrecv_logic::start(std::shared_ptr<nelt_message_handler> owner)
{
    std::lock_guard lock(m_mutex);
    if (m_running) return false;
    m_owner = std::move(owner);
    m_running = true;
    begin_session();
    return true;
}

bool sendrecv_logic::stop()
{
    VEMO_LOG(info, general) << "sendrecv_logic::stop()";

    // Ours may be the last reference to the owner, whose destructor must not run under the mutex.
    std::shared_ptr<nelt_message_handler> owner;
    // Declared after `owner`, so on return the lock is released before that reference is dropped.
    std::lock_guard lock(m_mutex);
    owner.swap(m_owner);
    m_running = false;
    forget_session();
    return true;
}

// Drops pending requests without reporting them as failed, forgets saved replies and numbers from
// the start again, but keeps the owner.
void sendrecv_logic::restart()
{
    std::lock_guard lock(m_mutex);
    if (!m_running) return;
    forget_session();
    begin_session();
}

// Call with `m_mutex` held. The number is raised before use, so the first message of a session has
// sequence 1.
void sendrecv_logic::begin_session()
{
    m_sequence = 0;
    arm_timer(resend_interval);
}

void sendrecv_logic::forget_session()
{
    m_pending.clear();
    m_saved_replies.clear();
    // Cancelling cannot recall a timer handler that is already queued with success. The new
    // generation makes `on_timer` ignore it.
    ++m_timer_generation;
    m_timer.cancel();
}

std::shared_ptr<nelt_message_handler> sendrecv_logic::owner() const
{
    std::lock_guard lock(m_mutex);
    return m_owner;
}

void sendrecv_logic::set_ssrc(std::uint32_t ssrc)
{
    VEMO_LOG(debug, general) << "sendrecv_logic::set_ssrc - old=" << m_ssrc << " new=" << ssrc;
    // In this order, a receive on another thread finds the old id in one of the two at every moment.
    m_prev_ssrc = m_ssrc.load();
    m_ssrc = ssrc;
}

udp_endpoint sendrecv_logic::get_remote_address() const
{
    udp_endpoint remote = get_remote_endpoint();
    if (const ip_address address = remote.address(); address.is_v6() && address.to_v6().is_v4_mapped())
        remote.address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    return remote;
}

// Sending.

bool sendrecv_logic::send_control_message(buffer_handle packet, control_kind kind,
                                          std::chrono::milliseconds timeout)
{
    return send_message(prepare_control_message(std::move(packet), kind, timeout));
}

// Writes the header into `packet` itself, seals it and enters a request as pending before the
// caller can send it, so even the fastest reply finds its entry. An empty result means that
// nothing was entered.
buffer_handle sendrecv_logic::prepare_control_message(buffer_handle packet, control_kind kind,
                                                      std::chrono::milliseconds timeout)
{
    if (!has_header(packet) || !check_running()) return {};

    std::lock_guard lock(m_mutex);
    // Asked again under the mutex, since a `stop` may have come after the first check. An entry
    // made now would outlive the clearing of `m_pending`.
    if (!m_running) return {};
    const std::uint32_t sequence = ++m_sequence & sendrecv_packet_header::sequence_mask;
    // The header must be complete before sealing, because an encrypted packet is a copy that takes
    // its header from here.
    write_header(packet, {.kind = kind, .sequence = sequence, .ssrc = m_ssrc});
    buffer_handle wire = m_cipher.seal(packet);
    if (!wire || kind == control_kind::notice) return wire;

    pending_request request{.deadline_ms =
                                now_ms() + (timeout > 0ms ? timeout : default_request_timeout).count()};
    // Only this kind keeps its bytes. A request_once has an empty `wire`, by which `sweep` knows
    // neither to resend it nor to report its expiry. The plain `message` is kept for the failure
    // report.
    if (kind == control_kind::request) {
        request.wire = wire;
        request.message = std::move(packet);
    }
    m_pending.insert_or_assign(sequence, std::move(request));
    // Otherwise the first resend of a lost request could be a whole second away.
    if (m_timer_idle) arm_timer(resend_interval);
    return wire;
}

bool sendrecv_logic::send_message(const buffer_handle& first, const buffer_handle& second)
{
    return send_message_3(first, second, {});
}

bool sendrecv_logic::send_message_3(const buffer_handle& first, const buffer_handle& second,
                                    const buffer_handle& third)
{
    // The test of `first` lets callers pass on the empty result of a failed preparation or a
    // missing reply.
    return first && check_running() && send_packet(first, second, third);
}

bool sendrecv_logic::send_message_list(const fragment_list& packet)
{
    return !packet.empty() && check_running() && send_packet(packet);
}

bool sendrecv_logic::check_running() const
{
    if (m_running) return true;
    VEMO_LOG(debug, general) << "sendrecv_logic::send_message - not running";
    return false;
}

// Receiving.

bool sendrecv_logic::handle_new_packet(const buffer_handle& packet)
{
    const auto self = shared_from_this();  // The owner may stop and drop us from within its handler.
    if (!m_running) return false;
    if (!has_header(packet)) {
        VEMO_LOG(debug, general) << "sendrecv_logic::handle_new_packet - buffer too small";
        return true;
    }
    if (is_control_packet(packet_type_of(packet.data()))) return handle_control_packet(packet);
    if (const auto handler = owner()) handler->on_activity(packet);
    return true;
}

bool sendrecv_logic::handle_control_packet(const buffer_handle& packet)
{
    std::unique_lock one_at_a_time(m_receive_mutex, std::defer_lock);
    // Held until the owner's handler returns, so with this option control packets are handled
    // strictly one after another.
    if (m_serialize_receive) one_at_a_time.lock();

    // Decoded before `open`, which decrypts in place and moves the header within the buffer.
    const auto header = sendrecv_packet_header::decode(packet.bytes());
    const bool encrypted = header.type == packet_type::control_encrypted;
    const buffer_handle plain = encrypted ? m_cipher.open(packet) : packet;
    VEMO_LOG(debug, general) << "sendrecv_logic::handle_new_packet - got message. size="
                             << (plain ? plain : packet).size()
                             << " type=" << static_cast<unsigned>(header.kind) << " encrypted=" << encrypted
                             << " error=" << !plain;
    if (!plain) return false;

    if (header.kind == control_kind::reply || header.kind == control_kind::reply_once)
        handle_reply(plain, header.sequence);
    else
        handle_request(plain, header);
    return true;
}

void sendrecv_logic::handle_reply(const buffer_handle& packet, std::uint32_t sequence)
{
    std::unique_lock lock(m_mutex);
    // Erasing is also the test for a match: a second copy of a reply, or one that comes after the
    // deadline, finds no entry and is dropped.
    if (!m_owner || m_pending.erase(sequence) == 0) return;
    const auto handler = m_owner;
    lock.unlock();
    handler->on_nelt_reply(packet);
}

void sendrecv_logic::handle_request(const buffer_handle& packet, const sendrecv_packet_header& header)
{
    const bool may_repeat = header.kind == control_kind::request;
    if (const buffer_handle saved = may_repeat ? find_saved_reply(header.sequence) : buffer_handle{}) {
        send_message(saved);
        return;
    }

    const auto handler = owner();
    if (!handler) return;
    // The owner may return an empty reply. Then nothing is saved or sent, and a repeat of the
    // request reaches the owner again unless `send_reply` has supplied the answer by then.
    const buffer_handle reply = handler->on_nelt_message(packet);
    if (header.kind == control_kind::notice) return;

    const buffer_handle wire = make_reply(reply, header, header.type == packet_type::control_encrypted);
    if (may_repeat) saveReply(header.sequence, wire);
    send_message(wire);
}

// Answers a request after its handler has returned. It only saves the reply; the peer's next
// repeat of the request finds it in `handle_request` and has it sent.
void sendrecv_logic::send_reply(const buffer_handle& request, const buffer_handle& reply)
{
    if (!has_header(request)) return;
    auto header = sendrecv_packet_header::decode(request.bytes());
    // Fixed to this kind because only its repeats are looked up among the saved replies.
    header.kind = control_kind::request;
    saveReply(header.sequence, make_reply(reply, header, true));
}

buffer_handle sendrecv_logic::make_reply(const buffer_handle& reply, const sendrecv_packet_header& request,
                                         bool encrypt)
{
    if (!has_header(reply)) return {};
    // The request's sequence number is echoed, since the asker finds its pending entry by that
    // alone.
    write_header(reply, {.kind = reply_kind(request.kind), .sequence = request.sequence, .ssrc = m_ssrc});
    return encrypt ? m_cipher.seal(reply) : reply;
}

buffer_handle sendrecv_logic::find_saved_reply(std::uint32_t sequence) const
{
    std::lock_guard lock(m_mutex);
    const auto saved = m_saved_replies.find(sequence);
    return saved == m_saved_replies.end() ? buffer_handle{} : saved->second.wire;
}

void sendrecv_logic::saveReply(std::uint32_t sequence, const buffer_handle& wire)
{
    std::unique_lock lock(m_mutex);
    // The last operand does the saving. If the number is already there, the first reply stays and
    // the new one is only logged.
    if (!wire || !m_running || m_saved_replies.try_emplace(sequence, saved_reply{now_ms(), wire}).second)
        return;
    lock.unlock();
    VEMO_LOG(warning, general) << "sendrecv_logic::saveReply - reply already exists id=" << sequence;
}

// The resend timer.

void sendrecv_logic::arm_timer(std::chrono::milliseconds delay)
{
    m_timer_idle = delay == idle_interval;
    m_timer.expires_after(delay);
    m_timer.async_wait(
        [self = shared_from_this(), generation = ++m_timer_generation](const error_code& error) {
            if (!error) self->on_timer(generation);
        });
}

void sendrecv_logic::on_timer(std::uint64_t generation)
{
    std::unique_lock lock(m_mutex);
    if (generation != m_timer_generation) return;
    // Chosen before the sweep, so if that removes the last request, one more short interval passes
    // before the timer turns idle.
    arm_timer(m_pending.empty() ? idle_interval : resend_interval);
    const timer_work work = sweep(now_ms());
    // Sending and the owner's handlers must run unlocked, because `owner` and the calls that a
    // handler may make take this mutex again.
    lock.unlock();

    for (const buffer_handle& wire : work.resends) send_message(wire);
    for (const buffer_handle& request : work.failures) {
        // Asked anew each time, because the first report usually makes the owner stop us.
        if (const auto handler = owner()) handler->on_send_failed(request, send_failure::timed_out);
    }
}

// Call with `m_mutex` held; it only collects the work for `on_timer`. A request with deadline 5000
// is still resent at 5000 and fails at 5001.
sendrecv_logic::timer_work sendrecv_logic::sweep(std::int64_t now)
{
    timer_work work;
    for (auto entry = m_pending.begin(); entry != m_pending.end();) {
        const pending_request& request = entry->second;
        const bool expired = request.deadline_ms < now;
        if (request.wire && expired) work.failures.push_back(request.message);
        if (request.wire && !expired) work.resends.push_back(request.wire);
        entry = expired ? m_pending.erase(entry) : std::next(entry);
    }
    // A reply saved at 1000 is kept through 11000 and goes with the first sweep after that.
    std::erase_if(m_saved_replies, [now](const auto& saved) {
        return now - saved.second.time_ms > saved_reply_lifetime.count();
    });
    return work;
}

}  // namespace vemo
