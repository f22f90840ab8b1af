#include "core/common/runtime/addresses.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>

#include <list>

#include "core/common/runtime/hosts_cache.h"
#include "core/common/runtime/resolver.h"
#include "support/manual_clock.h"

namespace vemo {
namespace {

using asio::ip::make_address;

TEST(addresses, local_ones_are_told_from_public_ones)
{
    for (const char* local :
         {"10.0.0.1", "172.31.255.255", "169.254.1.1", "127.1.1.1", "239.1.1.1", "0.0.0.0", "::", "::1",
          "ff02::1", "fd00::1", "fe80::1", "::ffff:192.168.1.1", "::ffff:127.0.0.9"})
        EXPECT_TRUE(is_local_address(make_address(local))) << local;
    for (const char* other :
         {"172.32.0.1", "198.51.100.1", "240.0.0.1", "fe81::1", "fc00::1", "::ffff:198.51.100.1"})
        EXPECT_FALSE(is_local_address(make_address(other))) << other;
}

TEST(addresses, tunnels_loopback_and_link_local_ones_cannot_carry_a_stream)
{
    std::list<std::pair<ifaddrs, udp_endpoint>> entries;
    ifaddrs without_address{.ifa_name = const_cast<char*>("down")};
    ifaddrs* list = &without_address;
    for (const auto& [name, text] :
         std::initializer_list<std::pair<const char*, const char*>>{{"eth1", "2001:db8::1"},
                                                                    {"eth1", "fe80::1"},
                                                                    {"eth0", "169.253.0.1"},
                                                                    {"eth0", "169.254.0.1"},
                                                                    {"eth0", "10.0.0.2"},
                                                                    {"mytun", "10.8.0.1"},
                                                                    {"lo", "127.0.0.1"},
                                                                    {"lo", "::1"}}) {
        auto& [entry, endpoint] = entries.emplace_back(ifaddrs{}, udp_endpoint(make_address(text), 0));
        entry = {.ifa_next = list, .ifa_name = const_cast<char*>(name), .ifa_addr = endpoint.data()};
        list = &entry;
    }
    EXPECT_EQ(usable_addresses(list),
              (interface_addresses{{"eth0", {"10.0.0.2", "169.253.0.1"}}, {"eth1", {"2001:db8::1"}}}));
}

TEST(resolver, takes_literals_directly_and_the_rest_from_the_system)
{
    udp_endpoint udp;
    tcp_endpoint tcp;
    error_code error;
    EXPECT_TRUE(resolve_udp_endpoint("localhost", 5000, udp, error));
    EXPECT_EQ(udp, udp_endpoint(make_address("127.0.0.1"), 5000));
    // Only the system's resolver knows this short form, and it needs no name server for it.
    EXPECT_TRUE(resolve_tcp_endpoint("127.2", 80, tcp, error));
    EXPECT_EQ(tcp, tcp_endpoint(make_address("127.0.0.2"), 80));
    EXPECT_FALSE(resolve_udp_endpoint("", 7, udp, error));
    EXPECT_EQ(udp, udp_endpoint(asio::ip::udp::v4(), 7));
}

TEST(hosts_cache, an_address_is_kept_while_young_or_in_use)
{
    test::manual_clock time;
    std::string answer = "192.0.2.1";
    hosts_cache cache([&](const std::string&) { return answer; });
    EXPECT_EQ(cache.get_ip("::ffff:192.0.2.9"), "192.0.2.9");
    EXPECT_EQ(cache.get_ip("server"), "192.0.2.1");

    answer = "192.0.2.2";
    time.advance(9999ms);
    EXPECT_EQ(cache.get_ip("server"), "192.0.2.1");
    time.advance(1ms);
    EXPECT_EQ(cache.get_ip("server"), "192.0.2.2");

    answer = "";
    cache.reg_disconnection("server");
    cache.reg_connection("server");
    time.advance(1h);
    EXPECT_EQ(cache.get_ip("server"), "192.0.2.2");
    cache.reg_disconnection("server");
    EXPECT_EQ(cache.get_ip("server"), "");
}

}  // namespace
}  // namespace vemo
