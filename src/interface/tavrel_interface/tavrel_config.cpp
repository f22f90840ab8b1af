/*
 * Turns the host's stream records into a checked tavrel_config that owns its data.
 * make_tavrel_config drives it: plain fields are copied first, then the combinations, interfaces,
 * credentials, servers and cipher are checked in turn. The check_ helpers only test, while the
 * take_ helpers also fill the configuration. A step that refuses returns false, which ends the
 * chain and drops the half-filled configuration. Later steps index arrays and cast numbers without
 * testing them again, so they depend on the steps before them.
 */
#include "interface/tavrel_interface/tavrel_config.h"

#include <algorithm>
#include <cstring>

#include "interface/tavrel_interface/arguments.h"
#include "interface/tavrel_interface/credentials.h"

namespace vemo {
namespace {

constexpr const char* function = "vemo_prepare_stream";
constexpr std::int32_t min_timeout_ms = 2000;
constexpr std::int32_t max_stream_id_length = 64;
constexpr std::size_t max_key_digits = 64;
constexpr std::uint32_t default_encoder_min_bitrate = 200'000;

// A hex digit carries 4 bits, so a 128-bit key has 32 digits and a 256-bit key has 64.
struct cipher {
    const char* name;
    std::size_t key_digits;
};

/// Indexed by VEMO_CIPHER_*.
constexpr cipher ciphers[] = {{"aes128", 32}, {"aes192", 48}, {"aes256", 64}, {"chacha20", 64}};

/// Writes the error line of a refusal, and returns false.
template <class... Parts>
bool reject(const Parts&... parts)
{
    refuse(function, " - ", parts...);
    return false;
}

tavrel_config copy_plain_fields(const vemo_stream_config& in)
{
    using enum tavrel_config::rate_control;
    // A rate control value other than the two named ones becomes none. A negative fec_overhead
    // becomes 0, which the bonding check later treats as no FEC.
    return {.protocol = in.protocol,
            .disable_cert_verification = in.disable_cert_verification != 0,
            .dtls_only = in.dtls_only != 0,
            .dtls_text = text_or_empty(in.dtls_text),
            .max_bitrate = in.max_bitrate,
            .max_latency = in.max_latency,
            .timeout = in.timeout,
            .auto_reconnect = in.auto_reconnect != 0,
            .compressed = in.compressed != 0,
            .rtp = in.rtp != 0,
            .stop_on_drop = in.stop_on_drop != 0,
            .pusher_option = in.pusher_option != 0,
            .smoothing_latency = in.smoothing_latency,
            .delay_packets = in.max_delay_packets,
            .enforce_bitrate = in.enforce_bitrate != 0,
            .limited = in.limited == VEMO_RATE_CONTROL_ENCODER        ? encoder
                       : in.limited == VEMO_RATE_CONTROL_ADAPTIVE_FEC ? adaptive_fec
                                                                      : none,
            .fec_overhead = std::max(in.fec_overhead, 0),
            .fec_block_ms = in.fec_block_ms,
            .padding = in.padding != 0,
            .bonding_option = in.bonding_option != 0,
            .external_read = in.external_read,
            .external_read_param = in.external_read_param,
            .external_send = in.external_send,
            .external_send_param = in.external_send_param,
            .custom_memory = in.custom_memory,
            .custom_memory_param = in.custom_memory_param};
}

void derive_delay_packets(tavrel_config& config)
{
    // A limit given by the host is kept. Otherwise the queue gets as many full payloads as
    // max_bitrate carries in one second: 5,000,000 / 10,528 gives 474, rounded down. This runs
    // before max_bitrate has been checked, which does no harm because take_stream refuses a value
    // that is not positive.
    if (!config.enforce_bitrate || config.delay_packets > 0) return;
    config.delay_packets = static_cast<std::int32_t>(config.max_bitrate / bits_per_payload);
    VEMO_LOG(error, general) << function
                             << " - enforce_bitrate is on, max_delay_packets must be positive. setting "
                                "max_delay_packets to "
                             << config.delay_packets;
}

bool check_combinations(const stream_request& request, const tavrel_config& config)
{
    const vemo_stream_config& in = request.config;
    if (config.custom_memory && config.compressed)
        return reject("compression not supported with custom memory.");
    // Refuses 1 to 1999; 2000 is the lowest time-out that passes.
    if (config.timeout > 0 && config.timeout < min_timeout_ms) return reject("time out value too low.");
    // No time-out is negative, and 0 is how the host asks for the default one.
    if (config.timeout < 0) return reject("expected timeout 0 or at least 2000. timeout=", config.timeout);
    if (config.smoothing_latency != 0 && config.enforce_bitrate)
        return reject("smoothing and bitrate enforce are mutually exclusive.");
    if (request.encoder && config.limited == tavrel_config::rate_control::adaptive_fec)
        return reject("encoder feedback not supported with adaptive FEC.");
    // Looks at the host's record, because config.bonding is not worked out until take_local_nics.
    // Forcing bonding is enough to require FEC, however many interfaces are listed.
    if ((in.force_bonding || (in.local_nics && in.num_local_nics > 1)) && config.fec_overhead <= 0)
        return reject("bonding not supported without FEC, fec_overhead must be > 0.");
    // host_io is true only when both callbacks are set, so a read or send callback alone does not
    // conflict with dtls_only.
    if (config.dtls_only && config.host_io()) return reject("dtls_only not supported with external I/O.");
    return true;
}

bool take_local_nics(const stream_request& request, tavrel_config& config)
{
    const vemo_stream_config& in = request.config;
    auto nics = copy_local_nics(in.local_nics, in.num_local_nics, function);
    if (!nics) return false;
    // The machine's interfaces are listed only if the open function allows it, bonding is forced
    // and the host named none. A failed listing gives an empty set, which the last line of this
    // function refuses.
    if (request.discover_nics && in.force_bonding && in.num_local_nics == 0) {
        nics = list_local_nics().value_or(local_nic_set{});
        VEMO_LOG(debug, general) << "vemo_open_stream - list_adapters returned " << nics->size() << " ips";
    }
    config.local_nics = std::move(*nics);
    config.bonding = in.force_bonding || config.local_nics.size() > 1;
    // reject returns false, so it can end a chain of conditions: it runs, and writes its line,
    // only if bonding is on and there is no interface. Without bonding an empty set is fine.
    return !config.bonding || !config.local_nics.empty() || reject("bonding needs a local interface.");
}

bool take_stream(const stream_request& request, tavrel_config& config)
{
    const vemo_stream_config& in = request.config;
    credentials who = select_credentials(in.user, in.session, function);
    config.user = std::move(who.user);
    config.session = std::move(who.session);

    // Has to come before the encoder block, which casts max_bitrate to unsigned; a negative value
    // would turn into a huge limit there.
    if (in.max_bitrate <= 0) return reject("expected positive max_bitrate. max_bitrate=", in.max_bitrate);
    if (in.max_latency < 0) return reject("expected positive max_latency. max_latency=", in.max_latency);
    if (request.encoder) {
        // The reference points into the copy that emplace has just made, so adjusting the minimum
        // leaves the host's record as it was.
        std::uint32_t& min = config.encoder_control.emplace(*request.encoder).enc_ctrl_min;
        // A minimum that is unset or not below the maximum is replaced, not refused. With a
        // max_bitrate of 1,000,000, a minimum of 1,500,000 becomes 200,000, while one of 300,000
        // is kept.
        if (min == 0 || min >= static_cast<std::uint32_t>(in.max_bitrate)) min = default_encoder_min_bitrate;
    }
    return check_string_argument(in.sz_stream_id, in.stream_id_len, max_stream_id_length, config.stream_id,
                                 function, "sz_stream_id");
}

bool check_servers(const vemo_stream_config& in)
{
    if (in.num_hosts <= 0) return reject("not get out host.");
    // Tests each array before it is indexed, and each port and address in it, so take_servers can
    // read all the entries without further tests.
    for (std::int32_t i = 0; i < in.num_hosts; ++i) {
        if (!in.ports || in.ports[i] == 0) return reject("not get proper host port.");
        if (!in.sz_hosts || !in.sz_hosts[i]) return reject("not get proper host address.");
    }
    return in.host_lens || reject("host_lens expected.");
}

void log_parameters(const vemo_stream_config& in, const tavrel_config& config)
{
    // An empty record stands in when the host gave no encoder control, so the second line has the
    // same fields for every stream.
    const vemo_encoder_control encoder = config.encoder_control.value_or(vemo_encoder_control{});
    VEMO_LOG(info, general) << function
                            << " - parameters (Line 1): content_aware_fec:" << (in.content_aware_fec != 0)
                            << " fec_block_ms:" << config.fec_block_ms
                            << " fec_overhead:" << config.fec_overhead
                            << " auto_reconnect:" << config.auto_reconnect
                            << " stop_on_drop:" << config.stop_on_drop << " compressed:" << config.compressed
                            << " padding:" << config.padding << " delay_packets:" << config.delay_packets;
    VEMO_LOG(info, general) << function << " - parameters (Line 2): clean_null:0 limited:"
                            << static_cast<int>(config.limited) << " enc_ctrl_max=" << encoder.enc_ctrl_max
                            << " enc_ctrl_min=" << encoder.enc_ctrl_min
                            << " setter=" << hex_address(encoder.setter)
                            << " multiplexed:" << config.multiplexed << " max_latency:" << config.max_latency
                            << " cfg.max_bitrate:" << config.max_bitrate
                            << " smoothing_latency:" << config.smoothing_latency;
}

bool take_servers(const vemo_stream_config& in, tavrel_config& config)
{
    for (std::int32_t i = 0; i < in.num_hosts; ++i) {
        // host and port refer to the element just added, so the address is written straight into
        // the list. The references must not be kept beyond this turn, since the next emplace_back
        // may move the elements.
        auto& [host, port] = config.servers.emplace_back(tavrel_config::server{.port = in.ports[i]});
        if (!check_string_argument(in.sz_hosts[i], in.host_lens[i], 0, host, function, "sz_host"))
            return false;
        VEMO_LOG(info, general) << function << " - target=" << host << ":" << port << "/" << config.stream_id;
    }
    return true;
}

bool take_cipher(const vemo_stream_config& in, tavrel_config& config)
{
    if (in.encryption_type == VEMO_CIPHER_NONE) return true;
    // VEMO_CIPHER_NONE has already returned, so what passes here lies from 0 up to just below it
    // and can index the cipher table.
    if (in.encryption_type < 0 || in.encryption_type > VEMO_CIPHER_NONE)
        return reject("unexpected encryption type.");
    if (!in.encryption_key) return reject("encryption key required for encryption");

    const cipher& chosen = ciphers[in.encryption_type];
    const std::string_view digits(in.encryption_key, strnlen(in.encryption_key, max_key_digits));
    // The length must match the chosen cipher exactly: 48 digits are right for aes192 and refused
    // for aes128.
    if (digits.size() != chosen.key_digits)
        return reject("unexpected encryption key length. Expected: ", chosen.key_digits, " got ",
                      digits.size());
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != digits.npos)
        return reject("encryption key encountered non hex digit in key");
    config.cipher_name = chosen.name;
    config.key_hex = in.encryption_key;
    return true;
}

}  // namespace

std::optional<tavrel_config> make_tavrel_config(const stream_request& request)
{
    const vemo_stream_config& in = request.config;
    tavrel_config config = copy_plain_fields(in);
    // The presence of max_streams makes the connection multiplexed, not its value: a limit of 0
    // still gives a multiplexed connection, one without a limit.
    config.multiplexed = request.max_streams.has_value();
    config.multiplexed_value = request.max_streams.value_or(0);
    derive_delay_packets(config);
    // The first refusal ends the chain, so the steps after it neither run nor add error lines.
    // check_servers must stay ahead of take_servers below.
    if (!check_combinations(request, config) || !take_local_nics(request, config) ||
        !take_stream(request, config) || !check_servers(in))
        return std::nullopt;
    // Logged before the servers and the cipher are taken, so the parameters are on record even if
    // one of those is then refused.
    log_parameters(in, config);
    if (!take_servers(in, config) || !take_cipher(in, config)) return std::nullopt;
    // Without a record from the host the optional stays empty, which differs from a record whose
    // enabled flag is off.
    if (request.rtmp) config.rtmp = make_rtmp_info(*request.rtmp);
    return config;
}

rtmp_info make_rtmp_info(const vemo_rtmp_config& rtmp)
{
    rtmp_info info{.texts = {text_or_empty(rtmp.rtmp_text1), text_or_empty(rtmp.rtmp_text2),
                             text_or_empty(rtmp.rtmp_text3), text_or_empty(rtmp.rtmp_text4)},
                   .text5 = text_or_empty(rtmp.rtmp_text5),
                   .enabled = rtmp.rtmp_enabled != 0,
                   .number1 = static_cast<std::uint32_t>(rtmp.rtmp_number1),
                   .number2 = static_cast<std::uint32_t>(rtmp.rtmp_number2),
                   .byte1 = rtmp.rtmp_byte1,
                   .block_last = rtmp.rtmp_block_last};
    // std::ranges::copy does not check the room at its destination, so each block in rtmp_info
    // must have at least as many elements as the host's array.
    std::ranges::copy(rtmp.rtmp_block_shorts, info.block_shorts.begin());
    std::ranges::copy(rtmp.rtmp_block_words, info.block_words.begin());
    std::ranges::copy(rtmp.rtmp_block_bytes, info.block_bytes.begin());
    return info;
}

}  // namespace vemo
