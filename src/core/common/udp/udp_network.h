#pragma once

#include "core/common/runtime/always_inline.h"
#include "core/common/runtime/live_counter.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/dtls_owner.h"
#include "core/common/udp/datagram.h"
#include "core/common/udp/handler_slot.h"
#include "core/common/udp/receive_loop.h"
#include "core/common/udp/single_endpoint.h"
#include "core/common/udp/socket_set.h"
#include "core/common/udp/udp_bind_record.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vemo {

class chunked_buffer_pool;
class dtls_server;
class handlers_map;
struct handler_entry;
struct socket_settings;

/// The SRP identity of a DTLS client. An empty user authenticates the server by its certificate.
struct srp_credentials {
    std::string user{};
    std::string password{};
};

/// A set of UDP sockets on one event loop. It routes each received datagram to the handler of its sender,
/// sends synchronously to any endpoint, and can run a DTLS session for each endpoint.
///
/// Without an accept handler it serves a single endpoint, towards which it can be a DTLS client. With one,
/// endpoints are added to a table, it can be a DTLS server to them, and the accept handler takes what no
/// endpoint's handler does. A single endpoint that was added earlier keeps its handler and its session.
///
/// It must be owned by a shared pointer, is kept alive by its receives until `stop`, and must not outlive
/// its event loop, which one thread runs. Any thread may call it. Handlers and DTLS sessions are never called
/// or released under one of its locks.
class UDPNetwork : public dtls_owner,
                   public receive_loop::owner,
                   public std::enable_shared_from_this<UDPNetwork> {
public:
    static constexpr std::uint32_t default_buffer_bytes = 1500;

    struct options {
        /// Buffers for receiving and for DTLS records. Without a pool they come from the heap.
        std::shared_ptr<chunked_buffer_pool> pool{};
        std::shared_ptr<udp_receive_handler> accept_handlers{};
        /// Shares each socket with the other networks of the process that bind the same local endpoint.
        bool shared_sockets = false;
        /// Bytes left free in front of each received datagram.
        std::uint32_t receive_headroom = 0;
        /// Tables to spread the endpoints over, 1 to 255. Any other number leaves no room for endpoints.
        std::uint32_t map_count = 1;
        /// `stop` leaves the closing of the sockets to the event loop.
        bool post_close = false;
        /// Size of the buffers that come from the heap.
        std::uint32_t buffer_size = default_buffer_bytes;
        /// Reads up to eight datagrams in one system call, and stamps them with the kernel's time.
        bool batched_receive = false;
        /// The receive buffer to ask of the kernel for each socket, in bytes.
        int receive_buffer_size = 1024 * 1024;
    };

    struct dtls_server_settings {
        std::string key_file{};
        std::string certificate_file{};
        std::string password{};  ///< Of the key file.
        std::string ciphers{};
    };

    using name_pairs = std::vector<std::pair<std::string, std::string>>;

    UDPNetwork(io_context& io_service, options settings);
    virtual ~UDPNetwork();

    // Starting and stopping.

    /// Opens a socket for each record and tells which ones opened; none does while the network runs.
    /// Socket indexes count only those that opened. `nofrag` forbids IP fragmentation.
    virtual std::vector<bool> start(const std::vector<udp_bind_record>& records, bool nofrag = false);
    bool start_on_port(const udp_bind_record& record, bool nofrag = false);
    /// Why the last record that `start` could not open failed, such as a port in use. Empty when every
    /// record opened, and on a network that opens no sockets of its own.
    error_code open_error() const;
    /// One socket for each port; everything else comes from `common`.
    std::vector<bool> start_on_ports_with_device(const udp_bind_record& common,
                                                 const std::vector<std::uint16_t>& ports,
                                                 bool nofrag = false);
    /// One socket for each pair of port and local address, bound to no device.
    std::vector<bool> start_on_ports(const udp_bind_record& common,
                                     const std::vector<std::pair<std::uint16_t, std::string>>& locals,
                                     bool nofrag = false);

    /// Starts the receiving of a network that its worker polls. The others need no such step.
    virtual void attach_to_worker() {}

    /// Closes the sockets and drops every handler and DTLS session. The network can be started again.
    virtual void stop();

    // Handlers.

    /// Gives the endpoint a handler, in place of any earlier one. Does nothing unless the network runs.
    virtual void addHandler(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler,
                            const srp_credentials& srp = {});
    /// Drops the endpoint's handler and stops its DTLS session.
    virtual void removeHandler(const udp_endpoint& endpoint);
    /// Takes the endpoint out of the table.
    void eraseHandler(const udp_endpoint& endpoint);
    /// An empty pointer removes the accept handler.
    virtual void set_accept_handlers(std::shared_ptr<udp_receive_handler> handlers);
    bool has_accept_handlers() const;

    // Sending. Each call is one datagram and at most one system call. It never waits: a full socket buffer
    // fails it. On a stopped network nothing is sent and the answer is true.

    /// With `dtls`, or on a DTLS-only network, the datagram leaves encrypted or is refused.
    virtual bool send(const udp_endpoint& endpoint, int socket_index, byte_ranges ranges, bool dtls);
    /// As `send`, for up to three buffers; empty ones are left out.
    bool send_parts(const udp_endpoint& endpoint, int socket_index, const buffer_handle& first,
                    const buffer_handle& second, const buffer_handle& third, bool dtls);
    /// Sends the buffer without its first `skip` bytes, synchronously and never encrypted.
    virtual bool simple_async_send(const udp_endpoint& endpoint, int socket_index,
                                   const buffer_handle& buffer, std::size_t skip = 0);

    /// Completions for a caller's own asynchronous sends: a failure is reported to the endpoint's handler.
    void handle_simple_send(const error_code& error, const udp_endpoint& endpoint);
    void handle_scattered_send(const error_code& error, const udp_endpoint& endpoint);

    // Settings. They apply to the sockets and sessions that are made afterwards.

    /// `multicast` makes `ttl` a multicast hop count; 0 keeps the system's default.
    bool set_ttl_and_tos(std::uint16_t ttl, bool multicast, std::uint8_t tos);
    void set_dtls_verification(bool verify, std::string expected_host);
    /// The DTLS client's cipher list; empty for the default suites.
    void set_dtls_ciphers(std::string ciphers);
    /// From now on, refuses every send that cannot be encrypted and ignores every datagram that was not.
    void set_dtls_only(bool dtls_only) { m_dtls_only = dtls_only; }
    bool dtls_only() const { return m_dtls_only; }
    /// Makes the network a DTLS server to the endpoints of its table, and deaf to their plain datagrams.
    void set_dtls_server(dtls_server_settings settings);
    /// The DTLS server's SRP users, as name and password.
    void set_name_pairs(name_pairs users);

    // Queries. A bad index, or a network that is not running, gives 0 or an empty text.

    /// The port that the socket is bound to.
    virtual std::uint16_t getPort(int socket_index) const;
    /// These five answer from the record at that place in the list given to `start`.
    virtual std::string get_local_device(int record_index) const;
    virtual std::string get_local_interface(int record_index) const;
    virtual std::uint16_t get_local_port(int record_index) const;
    std::int32_t get_custom_mtu(int record_index) const;
    std::int32_t get_custom_mtu_filling_time(int record_index) const;

    /// The descriptor of the first socket, or -1 when there is none. It stays the network's.
    int get_socket() const;
    /// Lets the first socket send to broadcast addresses; a bad-descriptor error when there is none.
    error_code enable_broadcast();
    /// True when the host carries the datagrams, so that there is no socket.
    virtual bool get_external_context() const { return false; }
    const std::shared_ptr<chunked_buffer_pool>& get_buffer_pool() const { return m_options.pool; }
    /// The endpoint's DTLS session, established or not; empty when it has none.
    std::shared_ptr<DTLSHandler> get_dtls_handler(const udp_endpoint& endpoint) const;

    // For the DTLS sessions.

    io_context& get_io_service() override { return m_io_service; }
    /// From the pool, or from the heap when the pool has none. Never empty.
    buffer_handle get_buffer() override;
    bool dtls_send_packet(const buffer_handle& datagram, const dtls_peer_context& peer) override;
    void dtls_deliver_packet(buffer_handle packet, const dtls_peer_context& peer) override;
    void dtls_handshake_complete(const dtls_peer_context& peer,
                                 const certificate_details& certificate) override;
    void dtls_handshake_failed(dtls_report_code code, const certificate_details& certificate) override;
    void dtls_state_unknown_expired(const udp_endpoint& endpoint) override;

protected:
    /// From the pool, and so empty when that is exhausted; from the heap only when there is no pool.
    buffer_handle get_receive_buffer() override;
    void handleReceive(received_datagram datagram) override;
    void on_receive_event(receive_event event, int socket_index) override;

    /// The last step of receiving: hands a plain or decrypted datagram to its handler.
    virtual void deliver(const received_datagram& datagram);

    /// The receive path of a network that has no table: the single endpoint, else the accept handler.
    void receive_without_table(received_datagram datagram);
    void deliver_without_table(const received_datagram& datagram) const;

    /// Starts the DTLS client, unless the endpoint has been removed or replaced since `ticket` was given.
    void setup_dtls_client_handler(const udp_endpoint& endpoint, single_endpoint::ticket ticket,
                                   const srp_credentials& srp);
    void post_dtls_client_setup(const udp_endpoint& endpoint, single_endpoint::ticket ticket,
                                const srp_credentials& srp);
    static void report_dtls_completion(const std::shared_ptr<udp_receive_handler>& handler,
                                       const certificate_details& certificate);

    /// Sends the buffer without its first `skip` bytes. Nothing when there is no such socket.
    std::optional<error_code> send_buffer(const udp_endpoint& endpoint, int socket_index,
                                          const buffer_handle& buffer, std::size_t skip) const;

    /// Needs the lifecycle mutex.
    void close_sockets();
    /// What a socket for this record is opened with.
    socket_settings settings_for(const udp_bind_record& record, bool nofrag) const;

    std::atomic<bool> m_finished{true};
    mutable std::mutex m_lifecycle_mutex;  // Keeps a start and a stop from interleaving.
    socket_set m_sockets;
    error_code m_open_error;  // Under the lifecycle mutex.
    single_endpoint m_single;
    handler_slot m_accept_handlers;

private:
    struct mutable_settings {
        std::uint16_t ttl = 0;
        bool multicast = false;
        std::uint8_t default_tos = 0;
        bool dtls_verify = false;
        std::string dtls_expected_host;
        std::string dtls_ciphers;
        dtls_server_settings dtls_server;
        name_pairs srp_users;
    };

    mutable_settings current_settings() const;
    std::shared_ptr<UDPSocketProvider> open_socket(const udp_bind_record& record, bool nofrag);
    void start_receiving(const socket_set::providers& sockets);
    udp_bind_record bind_record(const char* caller, int index) const;

    handlers_map* map_of(const udp_endpoint& endpoint) const;
    std::shared_ptr<const handler_entry> find_entry(const udp_endpoint& endpoint) const;
    std::shared_ptr<udp_receive_handler> table_handler(const udp_endpoint& endpoint) const;
    void add_to_table(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler);
    void remove_from_table(const udp_endpoint& endpoint);
    std::shared_ptr<dtls_server> make_dtls_server(const udp_endpoint& endpoint, const handlers_map& map);

    void log_receive_error(log_level level, const error_code& error) const;
    bool drop_if_truncated(const received_datagram& datagram) const;
    bool drop_if_dtls_only(const udp_endpoint& sender) const;
    void receive_as_dtls_server(received_datagram datagram);
    /// Gives the datagram to its sender's DTLS session, or to `deliver` when there is none.
    void dtls_decrypt_if_needed(const std::shared_ptr<DTLSHandler>& session, received_datagram datagram);

    VEMO_ALWAYS_INLINE bool send_plain(const udp_endpoint& endpoint, int socket_index, byte_ranges ranges);
    bool send_encrypted(const udp_endpoint& endpoint, int socket_index, byte_ranges ranges);
    void report_send_failure(const udp_endpoint& endpoint) const;

    live_counter<UDPNetwork> m_live{"UDPNetwork"};
    io_context& m_io_service;
    options m_options;                                  // Fixed after construction.
    std::vector<std::unique_ptr<handlers_map>> m_maps;  // The list is fixed after construction.
    std::atomic<bool> m_dtls_only{false};
    std::atomic<bool> m_dtls_server{false};
    receive_time m_dtls_receive_time;  // Of the last record that went to a session. Event loop only.

    mutable std::mutex m_settings_mutex;
    mutable_settings m_settings;
};

}  // namespace vemo
