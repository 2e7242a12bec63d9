// System DNS servers through the simulated host, and the endpoint texts.

#include "client/tunnel/endpoint.hpp"
#include "client/tunnel/system_dns.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

namespace qf::client {
namespace {

using Texts = std::vector<std::string>;

TEST(SystemDns, ServersOfEveryInterface) {
  qf::test::WinSimHost host({{"mode", "model"},
                             {"interfaces",
                              {{{"index", 3},
                                {"alias", "Ethernet"},
                                {"dns_v4", {"127.0.0.1", "192.168.1.1"}},
                                {"dns_v6", {"fe80::1", "fec0::1"}}},
                               {{"index", 9},
                                {"alias", "Wi-Fi"},
                                {"dns_v4", {"1.1.1.1"}},
                                {"dns_override_v4", {"8.8.8.8", "192.168.1.1"}},
                                {"dns_v6", {"::1", "2001:4860:4860::8888"}}}}}});
  EXPECT_EQ(system_dns_v4(), (Texts{"192.168.1.1", "8.8.8.8"}));
  EXPECT_EQ(system_dns_v6(), (Texts{"2001:4860:4860::8888"}));
  // Each address family is read by one PowerShell query that covers all interfaces at once.
  auto scripts = host.scripts("ps-dns-servers-v4");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], "(Get-DnsClientServerAddress -AddressFamily IPv4 | ForEach-Object ServerAddresses) -join ' '");
  EXPECT_EQ(host.scripts("ps-dns-servers-v6").size(), 1u);
}

TEST(SystemDns, Answers) {
  struct Case {
    bool v6;
    std::string output;
    Texts want;
  } cases[] = {
      {false, "127.0.0.1 192.168.1.1 8.8.8.8 192.168.1.1\r\n", {"192.168.1.1", "8.8.8.8"}},
      {false, "10.0.0.2 8.8.8.8 ::1 x 010.0.0.1\r\n", {"10.0.0.2", "8.8.8.8"}},
      {false, "", {}},
      {true, "fe80::1 fec0::1 ::1 2001:4860:4860::8888\r\n", {"2001:4860:4860::8888"}},
      {true, "feff::1 ff02::1 fe7f::1 8.8.8.8\r\n", {"fe7f::1", "ff02::1"}},
  };
  for (const auto& c : cases) {
    qf::test::WinSimHost host;
    host.add_fault({{"form", c.v6 ? "ps-dns-servers-v6" : "ps-dns-servers-v4"}, {"stdout", c.output}});
    EXPECT_EQ(c.v6 ? system_dns_v6() : system_dns_v4(), c.want) << c.output;
  }
}

// A literal needs no port, but a host name resolves only with a numeric port up to 65535.
// Bracketed IPv6, unresolvable names and empty input all give nothing.
TEST(Endpoint, Ipv4) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> want;
  } cases[] = {
      {"203.0.113.5:4500", "203.0.113.5"},
      {"203.0.113.5", "203.0.113.5"},
      {"[2001:db8::1]:4500", std::nullopt},
      {"localhost:4500", "127.0.0.1"},
      {"localhost", std::nullopt},
      {"localhost:port", std::nullopt},
      {"localhost:70000", std::nullopt},
      {"qf-no-such-host.invalid:4500", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_ipv4(c.endpoint), c.want) << c.endpoint;
}

// Surrounding blanks are trimmed and brackets plus a port are required. The address comes back
// lowercased and in compressed form.
TEST(Endpoint, Ipv6) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> want;
  } cases[] = {
      {"  [2001:DB8::1]:4500 \t", "2001:db8::1"},
      {"[2001:db8:0:0:0:0:0:1]:1", "2001:db8::1"},
      {"2001:db8::1", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"203.0.113.5:4500", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_ipv6(c.endpoint), c.want) << c.endpoint;
}

}  // namespace
}  // namespace qf::client
