// Application data of an established DTLS session, in both directions.

#include "core/common/security/dtls_handler.h"

#include "core/common/runtime/copy_bytes.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/reorder_filter.h"

#include <openssl/ssl.h>

#include <algorithm>

namespace vemo {

// Encrypts outgoing packets and decrypts incoming records once the handshake has been announced.
// On the way out, handle_send checks the size and fetches a buffer, and encrypt turns the parts
// into one record. On the way in, decrypt files the record in the reorder filter, and
// deliver_due_records hands over plaintexts one by one until nothing is due. Records still held
// are picked up later by the gap timer, which enters the same loop. The mutex is taken separately
// for each step and is free during calls to the owner.
buffer_handle DTLSHandler::handle_send(packet_parts parts)
{
    std::size_t size = 0;
    for (const auto& part : parts) size += part.size();
    if (size == 0 || !is_established()) return {};
    // This bound also protects the copy in encrypt, whose array holds exactly max_packet_size
    // bytes. Parts of 12 and 1488 bytes still pass; one byte more is refused.
    if (size > max_packet_size) {
        fail("DTLSHandler::handle_send - required buffers do not fit into 1500 bytes.");
        return {};
    }

    const auto owner = m_interface.lock();
    if (!owner) {
        fail("DTLSHandler::encrypt - failed to allocate buffer");
        return {};
    }
    buffer_handle datagram = owner->get_buffer();
    if (!datagram) return {};
    return encrypt(parts, std::move(datagram));
}

buffer_handle DTLSHandler::encrypt(packet_parts parts, buffer_handle datagram)
{
    const std::lock_guard lock(m_mutex);
    std::uint8_t* end = m_plaintext.data();
    // One SSL_write makes one record from contiguous bytes, so the parts are joined first. The
    // array is shared by all senders and needs the mutex.
    for (const auto& part : parts) end = copy_bytes(part, end);

    // Anything that reading has left behind, such as an alert, must not travel with this record.
    if (!pending_output().empty()) BIO_reset(SSL_get_wbio(m_ssl.get()));
    if (SSL_write(m_ssl.get(), m_plaintext.data(), static_cast<int>(end - m_plaintext.data())) <= 0) {
        log_errors();
        return {};
    }
    return getOutputBuffer(pending_output().size(), std::move(datagram));
}

std::size_t DTLSHandler::decrypt(buffer_handle packet, const dtls_peer_context& peer)
{
    if (!is_established() || !is_dtls_application_packet(packet.bytes())) return 0;
    {
        const std::lock_guard lock(m_mutex);
        // Made with the first application record. The functions below use the filter without a
        // null check because they are first reached through here.
        if (!m_reorder_filter) {
            m_reorder_filter = std::make_unique<reorder_filter>(
                reorder_filter::options{.max_packet_rate = 8000,
                                        .wait_ms = 100,
                                        .initial_limit = 100,
                                        .policy = std::make_shared<dtls_reorder_policy>(),
                                        .name = "dtls"});
        }
        m_reorder_filter->put(std::move(packet));
    }
    return deliver_due_records(peer);
}

std::size_t DTLSHandler::deliver_due_records(const dtls_peer_context& peer)
{
    const auto owner = m_interface.lock();
    if (!owner) return 0;

    std::size_t delivered = 0;
    // The owner may stop the session while it takes a packet; next_plaintext then gives an empty
    // handle and the loop ends.
    while (buffer_handle plaintext = next_plaintext()) {
        delivered += plaintext.size();
        owner->dtls_deliver_packet(std::move(plaintext), peer);
    }
    // Needed even when nothing was delivered, since that is the case where a record waits behind a
    // gap.
    arm_gap_timer(peer);
    return delivered;
}

buffer_handle DTLSHandler::next_plaintext()
{
    const std::lock_guard lock(m_mutex);
    if (m_stopped) return {};

    // OpenSSL may still hold a record: a further one of the last datagram, or one that overtook the
    // end of the handshake.
    buffer_handle plaintext = read_plaintext({});
    buffer_handle record;
    // A record that yields no plaintext is dropped and the next due one is tried, so one bad
    // record does not hold up those behind it.
    while (!plaintext && m_reorder_filter->get(record)) {
        feed(record);
        plaintext = read_plaintext(std::move(record));
    }
    return plaintext;
}

/// Reads one record's plaintext, over the bytes of `record` if it fits there.
buffer_handle DTLSHandler::read_plaintext(buffer_handle record)
{
    std::uint8_t first_byte = 0;
    // The peek makes OpenSSL process the record; without it SSL_pending would not yet know the
    // plaintext's size.
    if (const int result = SSL_peek(m_ssl.get(), &first_byte, 1); result < 1) {
        if (record) {
            VEMO_LOG(info, general) << "DTLSHandler::decrypt SSL_read failed - ret=" << result
                                    << " size=" << record.size()
                                    << " error=" << SSL_get_error(m_ssl.get(), result) << " this=" << this;
        }
        log_errors();
        return {};
    }

    const auto size = static_cast<std::size_t>(SSL_pending(m_ssl.get()));
    // The record was already copied into the input BIO, so its bytes may be overwritten. Plaintext
    // is shorter than its record: with AES-GCM, 1200 bytes travel in 1237.
    buffer_handle plaintext =
        record && record.size() >= size ? std::move(record) : buffer_handle::allocate(size);
    const int read = SSL_read(m_ssl.get(), plaintext.data(), static_cast<int>(size));
    if (read < 1) return {};
    plaintext.set_size(static_cast<std::size_t>(read));
    return plaintext;
}

/// A receiver sends little, so the records behind a lost one cannot wait for more to push them out.
void DTLSHandler::arm_gap_timer(const dtls_peer_context& peer)
{
    const std::lock_guard lock(m_mutex);
    const auto release_ms = m_reorder_filter->release_time_ms();
    if (!release_ms || m_gap_timer_armed || m_stopped) return;

    m_gap_timer_armed = true;
    // A release time that has passed still waits one millisecond: due at 5000 and now 5003 gives
    // -3, raised to 1.
    m_gap_timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(*release_ms - now_ms(), 1)));
    m_gap_timer.async_wait([self = shared_from_this(), peer](const error_code& error) {
        // Cleared before delivering, because that call arms the timer again if records are still
        // held.
        self->m_gap_timer_armed = false;
        if (!error) self->deliver_due_records(peer);
    });
}

}  // namespace vemo
