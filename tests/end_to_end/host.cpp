/*
 * Drives one stream through the library's C interface, and shares the library's single log
 * callback among all the watchers alive. The configuration points into strings and arrays that the
 * host owns, so changes to it belong before `open`, which hands it to the library; sending,
 * statistics and closing then work on the handle. Each `library_log` joins a common list, and each
 * arrival or departure sets the library's threshold anew. Both ends of an encrypted stream derive
 * the key from the cipher's number, so it is never passed between them.
 */
#include "end_to_end/host.h"

#include "support/process.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace vemo::test {

namespace {

/// Every library_log alive, which share the library's one log callback.
struct log_audience {
    /// One change at a time of the members and of the library's threshold, so that the last change counts.
    std::mutex changing;
    /// Taken for each line under the library's own lock, and so never held while that one is taken.
    std::mutex reading;
    // Not owned. Each member takes itself out under `reading` before it dies, so `deliver` can't
    // meet a dead one.
    std::vector<library_log*> members;
};

log_audience& audience()
{
    // Never destroyed, since the library may log while the process exits.
    static log_audience* const all = new log_audience;
    return *all;
}

/// Levels compare as unsigned numbers, as in the library, which puts VEMO_LOG_OFF above every level.
bool admits(std::int32_t threshold, int level)
{
    // The casts put negative numbers on top: -1 becomes 4294967295, a threshold that no smaller
    // level reaches.
    return static_cast<std::uint32_t>(threshold) <= static_cast<std::uint32_t>(level);
}

rig::bytes key_for(int cipher)
{
    // Indexed by the cipher's number. A number outside 0 to 4 makes `at` throw, and 4 gives an
    // empty key.
    constexpr std::array<std::size_t, 5> key_sizes{16, 24, 32, 32, 0};
    return rig::seeded_bytes(key_sizes.at(cipher), cipher);
}

}  // namespace

host::host(std::vector<rig::endpoint> servers) : m_servers(std::move(servers))
{
    for (const rig::endpoint& server : m_servers) {
        // Points into the strings of `m_servers`, which must not change from now on. A host can be
        // neither copied nor moved, so the pointers stay good.
        m_names.push_back(server.address.c_str());
        m_name_lengths.push_back(static_cast<std::int32_t>(server.address.size()));
        m_ports.push_back(server.port);
    }
    // Comes first, since it fills in the defaults that the lines below replace.
    vemo_prepare_configuration(&config, nullptr, nullptr);
    config.user = user;
    config.session = password;
    config.sz_stream_id = stream_id;
    config.stream_id_len = static_cast<std::int32_t>(std::strlen(stream_id));
    config.sz_hosts = m_names.data();
    config.host_lens = m_name_lengths.data();
    config.ports = m_ports.data();
    config.num_hosts = static_cast<std::int32_t>(m_servers.size());
}

void host::use_cipher(int cipher)
{
    // `config` points into this member, so the text has to live as long as the host. An empty key
    // is passed as null.
    m_key = rig::to_hex(key_for(cipher));
    config.encryption_type = cipher;
    config.encryption_key = m_key.empty() ? nullptr : m_key.c_str();
}

vemo_encoder_control host::pad_up_to(std::uint32_t target)
{
    config.padding = 1;
    config.compressed = 0;
    config.fec_overhead = 20;
    config.limited = VEMO_RATE_CONTROL_ENCODER;
    return {.enc_ctrl_max = target, .setter = [](std::uint32_t, std::uint8_t, void*) {}};
}

vemo_result host::open(const vemo_encoder_control* encoder)
{
    // Only the log names the cause of a failure, and the test may keep none.
    const library_log log(VEMO_LOG_WARNING);
    const vemo_result result = vemo_open_stream(encoder, &handle, config);
    if (result != VEMO_OK && explains_failed_opens)
        std::cerr << "vemo_open_stream gave " << result << ", and the library logged from warnings up:\n"
                  << log.text();
    return result;
}

vemo_result host::send_unit(rig::byte_view unit) const
{
    return vemo_send_frame(handle, unit.data(), static_cast<std::int32_t>(unit.size()), timestamp_now());
}

vemo_result host::send(rig::byte_view data, const pacing& pace) const
{
    const rig::time_point start = rig::clock::now();
    for (std::size_t sent = 0; sent < data.size(); sent += pace.unit) {
        // Each unit's time is reckoned from the start, so a late one doesn't delay the rest. At 8
        // Mbit/s a byte takes 1 µs, and the unit at offset 13,160 leaves after 13.16 ms.
        if (pace.bitrate > 0) std::this_thread::sleep_until(start + 8'000'000us * sent / pace.bitrate);
        // The last unit may be short: 3000 bytes in units of 1316 go out as 1316, 1316 and 368.
        const vemo_result result = send_unit(data.subspan(sent, std::min(pace.unit, data.size() - sent)));
        if (result != VEMO_OK) return result;
    }
    return VEMO_OK;
}

stream_stats host::stats() const
{
    stream_stats read;
    read.result = vemo_get_stats(handle, &read.status, &read.net, &read.ec);
    return read;
}

void host::close()
{
    if (handle) vemo_close_stream(handle);
    // Makes a second close harmless, as when the destructor follows an explicit one.
    handle = nullptr;
}

library_log::library_log(std::int32_t level, bool keeps) : m_level(level), m_keeps(keeps)
{
    log_audience& all = audience();
    const std::lock_guard change(all.changing);
    {
        const std::lock_guard lock(all.reading);
        all.members.push_back(this);
    }
    // `reading` has been released by now, and must be: this call takes it again, and then enters
    // the library.
    set_threshold_for_members();
}

library_log::~library_log()
{
    log_audience& all = audience();
    const std::lock_guard change(all.changing);
    {
        const std::lock_guard lock(all.reading);
        std::erase(all.members, this);
    }
    set_threshold_for_members();
}

// Called under `changing`. The lowest level that a member asks for, or none.
void library_log::set_threshold_for_members()
{
    log_audience& all = audience();
    std::int32_t lowest = VEMO_LOG_OFF;
    {
        const std::lock_guard lock(all.reading);
        // Members that keep no lines count too, which is how they get lines written. With levels 2
        // and 4 the lowest is 2; with no members it stays at off.
        for (const library_log* each : all.members)
            if (admits(each->m_level, lowest)) lowest = each->m_level;
    }
    if (lowest == VEMO_LOG_OFF)
        vemo_configure_logging(
            VEMO_LOG_OFF, [](void*, int, const char*) {}, nullptr);
    else
        vemo_configure_logging(lowest, deliver, nullptr);
}

// Runs in whichever thread logs. The library's threshold suits the least strict member, so each
// member's own level is checked again here.
void library_log::deliver(void*, int level, const char* text)
{
    log_audience& all = audience();
    const std::lock_guard lock(all.reading);
    for (library_log* each : all.members)
        if (each->m_keeps && admits(each->m_level, level))
            collect(static_cast<log_lines*>(each), level, text);
}

rig::receiver_options receiver_options_for(int cipher)
{
    using enum rig::cipher_family;
    return {.payload_key = key_for(cipher),
            .payload_cipher = cipher == VEMO_CIPHER_CHACHA20 ? chacha20 : aes_ctr};
}

std::int32_t timestamp_now()
{
    // The mask keeps 31 bits, so the stamp is never negative and wraps to 0 about every 6.6 hours
    // (2^31 / 90,000 s).
    return static_cast<std::int32_t>(rig::to_90khz(rig::clock::now().time_since_epoch()) & 0x7fffffff);
}

const rig::bytes& clip()
{
    static const rig::bytes made = [] {
        // Has to live until the file has been read. The clip is made once in a process, at the
        // first call.
        const temp_dir directory;
        const std::string path = directory.file("clip.ts");
        run("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine -t 2"
            " -c:v libx264 -preset ultrafast -threads 1 -b:v 2M -c:a aac -muxrate 4M " +
            path);
        return read_file(path);
    }();
    return made;
}

testing::AssertionResult arrives(rig::receiver& server, rig::byte_view sent)
{
    // The result is left unused, since after a timeout the comparison fails and tells how much
    // arrived.
    server.wait_for_bytes(sent.size());
    const rig::session_record seen = server.session();
    const rig::bytes& received = seen.payload[0];
    if (std::ranges::equal(received, sent)) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << received.size() << " of " << sent.size() << " bytes arrived, the first "
           << std::ranges::mismatch(received, sent).in1 - received.begin() << " of them right; " << seen.lost
           << " packets were lost and " << seen.malformed << " malformed";
}

}  // namespace vemo::test
