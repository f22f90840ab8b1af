/*
 * Translates between the protocol's messages and plain structures. The decoders walk a message in
 * wire order, so a field that is not wanted must still be read to reach the next. The encoders
 * build the body first, because make_message() and make_reply() write its length ahead of it. A
 * connect message and its reply may carry a trailer that their length field leaves out, which is
 * why that part is read and written separately.
 */
#include "support/rig/messages.h"

#include <algorithm>

namespace vemo::rig {

namespace {

constexpr std::size_t request_header_size = 14;
constexpr std::size_t reply_header_size = 16;
constexpr std::uint32_t first_id_with_build = 200;
constexpr std::uint8_t upload_flag = 0x02;
constexpr std::uint8_t rtmp_flag = 0x01;
constexpr std::uint32_t unset = 0xffffffff;

// Braced initializers are evaluated from left to right, so the reads follow the wire order.
version read_version(reader in)
{
    return {.major = in.u8(), .minor = in.u8(), .patch = in.u8(), .build = in.u32()};
}

writer version_fields(const version& value)
{
    return writer().u8(value.major).u8(value.minor).u8(value.patch).u32(value.build);
}

fec_block read_fec(reader in)
{
    fec_block fec;
    fec.enabled = in.u8() & 1;
    fec.overhead_percent = static_cast<std::int32_t>(in.u32());
    fec.block_ms = in.u32();
    fec.adaptive = in.u8() & 1;
    fec.letter = static_cast<char>(in.u8());
    return fec;
}

writer fec_fields(const fec_block& fec)
{
    return writer()
        .u8(fec.enabled)
        .u32(fec.overhead_percent)
        .u32(fec.block_ms)
        .u8(fec.adaptive)
        .u8(fec.letter);
}

// Works on the caller's own reader, since these fields have no block around them; the caller's
// ok() then covers the reads made here.
rtmp_output read_rtmp(reader& in)
{
    constexpr std::size_t numbers_size = 32;
    rtmp_output rtmp;
    in.u16();
    for (int i = 0; i < 4; ++i) rtmp.texts.push_back(in.text());
    const byte_view numbers = in.take(numbers_size);
    rtmp.numbers.assign(numbers.begin(), numbers.end());
    rtmp.texts.push_back(in.text());
    rtmp.enabled = in.u8();
    return rtmp;
}

upload_request read_upload(reader in)
{
    upload_request upload;
    upload.size = static_cast<std::int64_t>(in.u64());
    in.take(6);  // The short forms of the two rates.
    upload.payload_size = in.u32();
    upload.flags = in.u8();
    upload.packet_rate = in.u32();
    in.take(16);  // The part's start and length.
    upload.bitrate = in.u64();
    return upload;
}

// Both rates go out twice, in a short form first and in a wider one near the end.
writer upload_fields(const upload_reply& upload)
{
    writer out;
    out.u16(upload.packet_rate).u32(upload.max_bitrate).u32(upload.payload_size).u64(upload.start_offset);
    out.u32(upload.result).u8(0).u32(upload.packet_rate).u64(upload.max_bitrate);
    return out;
}

void read_connect_trailer(reader& in, connect_request& request)
{
    // An upload has a different trailer, so the request's own maximum bitrate and packet rate keep
    // their defaults.
    if (request.first_flags & upload_flag) {
        request.upload = read_upload(in.block());
        return;
    }
    reader parameters = in.block();
    parameters.take(3);  // Flags and the short form of the packet rate.
    request.max_bitrate = parameters.u32();
    parameters.take(5);  // Packet size and mode.
    parameters.list();
    parameters.list();
    request.packet_rate = parameters.u32();
    in.block();  // Transport parameters.
    if (request.second_flags & rtmp_flag) request.rtmp = read_rtmp(in);
}

// Zeros fill the places of figures that `report` does not supply; leaving one out would shift the
// figures after it in its block. The two encode methods each add an ending of their own.
writer report_fields(const report& r)
{
    writer network;
    network.u64(r.received).u64(r.reordered).u64(0).u64(r.dropped).u64(r.duplicates).u64(0);
    network.u32(r.bitrate).u32(0).u32(r.packet_rate).u32(r.jitter_ms).u32(0).u32(0);
    network.u32(r.average_jitter_ms).u16(r.jitter_ratio).u64(r.receive_time);

    writer resends;
    resends.u64(r.resends).u32(0).u32(0).u64(r.resend_recovered).u64(r.lost).u64(r.almost_dropped);
    resends.u64(0).u64(r.requests).u64(0).u32(0).u64(0);

    writer fec;
    fec.u64(r.fec_packets).u32(0).u32(0).u64(r.fec_recovered);

    return writer().block(network).block(resends).block(fec).u8(r.flow).u32(r.echoed_time).u32(r.last_good);
}

}  // namespace

bool is_connect(std::uint32_t id)
{
    using namespace message_id;
    return id == connect || id == connect_master || id == connect_slave || id == connect_multi_stream ||
           id == connect_multiplexed;
}

// Gives nothing when the length field does not match or a read failed. The reads are not checked
// one by one; ok() is asked once, after the last.
std::optional<connect_request> connect_request::decode(byte_view message)
{
    connect_request request;
    reader in(message, 4);
    request.size = in.u32();
    request.id = in.u32();
    in.take(6);  // The build and the client value.
    request.user = in.fixed_text();
    request.password = in.fixed_text();
    request.first_flags = in.u8();
    request.latency_ms = reader(in.block().rest(), 4).u32();
    request.stream = in.text();
    request.public_key = in.list();
    request.local_port = in.u16();
    in.text();
    in.u32();
    request.second_flags = in.u8();
    request.fec = read_fec(in.block());
    in.text();
    request.max_streams = in.u32();
    request.sender = read_version(in.block());
    // The length field counts from the magic to the end of the sender's version, so it must equal
    // the bytes consumed so far. The trailer lies beyond it.
    if (message.size() - in.rest().size() != request.size) return std::nullopt;
    read_connect_trailer(in, request);
    if (!in.ok()) return std::nullopt;
    return request;
}

// Grants the latency and the FEC settings that were asked for. The upload part is filled only for
// an upload request, and its presence is what lets encode() write the upload trailer.
connect_reply connect_reply::accepting(const connect_request& request, std::uint32_t ssrc)
{
    connect_reply reply;
    reply.ssrc = ssrc;
    reply.fec = request.fec;
    reply.latency_ms = request.latency_ms;
    if (const auto& upload = request.upload)
        reply.upload = upload_reply{.packet_rate = upload->packet_rate,
                                    .max_bitrate = upload->bitrate,
                                    .payload_size = upload->payload_size};
    return reply;
}

bytes connect_reply::encode(std::uint32_t id) const
{
    writer body;
    body.u16(server.build)
        .fixed_text(name)
        .u32(ssrc)
        .u8(p2p.has_value())
        .list(public_key)
        .text("")
        .u8(0)
        .u32(0);
    body.block(fec_fields(fec)).text("").block(version_fields(server));
    body.block(writer().u32(10).u32(latency_ms).u8(fec.enabled).u32(unset).u32(unset).u32(fec.block_ms));
    body.u16(max_mtu);

    writer out;
    // make_reply() fixes the length here, so the block added below is not counted in it. At most
    // one is written: a redirect goes before a P2P target, and that before an upload.
    out.raw(make_reply(id, status, body));
    if (status == reply_status::redirect)
        out.block(writer().text(redirect_host).u16(redirect_port));
    else if (p2p)
        out.block(writer().u16(p2p->port).text(p2p->host).u32(p2p->ssrc).u32(0).u8(0).u8(fec.letter));
    else if (upload)
        out.block(upload_fields(*upload));
    return out.data();
}

bytes report::encode(std::uint32_t id) const
{
    return make_message(id, report_fields(*this).u32(unset).u8(0));
}

bytes report::encode_about(std::string_view link_name) const
{
    return make_message(message_id::alt_report, report_fields(*this).text(link_name));
}

sender_statistics sender_statistics::decode(byte_view message)
{
    sender_statistics stats;
    reader in(message, reply_header_size);
    reader sent = in.block();
    stats.packets = sent.u64();
    stats.bytes_sent = sent.u64();
    stats.failed = sent.u64();
    stats.bitrate = sent.u32();
    sent.u32();
    stats.packet_rate = sent.u32();
    stats.packet_rate_limit = sent.u32();
    stats.rtt_ms = sent.u32();
    stats.held_media = sent.u64();
    stats.held_resends = sent.u64();
    stats.held_fec = sent.u64();
    reader resends = in.block();
    stats.resent = resends.u64();
    stats.not_stored = resends.u64();
    stats.ignored = resends.u64();
    // Only the first number of this block is wanted; taking the block whole leaves the reader at
    // the congestion byte.
    stats.fec_packets = in.block().u64();
    stats.congestion = in.u8();
    return stats;
}

added_stream added_stream::decode(byte_view message)
{
    added_stream stream;
    reader in(message, request_header_size);
    stream.name = in.text();
    stream.index = in.u32();
    if (in.u8()) stream.rtmp = read_rtmp(in);
    return stream;
}

std::optional<rtmp_message> rtmp_message::decode(byte_view custom_message)
{
    reader outer(custom_message, request_header_size + 4);
    const bytes record = outer.list();
    reader in(record);
    // The record's first number is its whole length, these 4 bytes included.
    if (in.u32() != record.size()) return std::nullopt;
    rtmp_message message{.tag = outer.u32(), .value = in.u32(), .flag = in.u8(), .data = in.list()};
    if (!outer.ok() || !in.ok()) return std::nullopt;
    return message;
}

bytes make_message(std::uint32_t id, const writer& body)
{
    // Ids from 200 on carry a 2-byte build after the id. A body of 5 bytes gives a length of 12 +
    // 2 + 5 = 19 for id 200, and 17 for id 199.
    const std::size_t build_size = id >= first_id_with_build ? 2 : 0;
    writer out;
    out.u32(message_magic)
        .u32(12 + build_size + body.data().size())
        .u32(id)
        .number(version{}.build, build_size);
    return out.raw(body.data()).data();
}

// A reply has its status where a message may have a build, so the header takes 16 bytes for any
// id, and a body of 5 bytes gives a length of 21.
bytes make_reply(std::uint32_t id, reply_status status, const writer& body)
{
    writer out;
    out.u32(message_magic).u32(reply_header_size + body.data().size()).u32(id);
    return out.u32(static_cast<std::uint32_t>(status)).raw(body.data()).data();
}

bytes make_disconnect(std::uint32_t reason)
{
    return make_message(message_id::disconnect, writer().u32(reason));
}

bytes make_p2p_target(const p2p_target& target)
{
    writer body;
    body.u16(target.port).text(target.host).u32(target.ssrc).u32(0);
    // A broadcast port of 0 means that there is none and clears the byte before it. The letter and
    // the FEC fields are the same for every target.
    body.u8(target.broadcast_port ? 2 : 0).u16(target.broadcast_port).u8('T').block(fec_fields({}));
    return make_message(message_id::p2p_target, body);
}

bytes make_key_exchange_reply(byte_view public_key, byte_view encrypted_session_key)
{
    return make_reply(
        message_id::key_exchange, reply_status::ok,
        writer().list(public_key).list(encrypted_session_key).text("").block(version_fields({})));
}

}  // namespace vemo::rig
