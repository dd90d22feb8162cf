// The listen address's port text: numbers (one sign, saturating, 0..65535),
// service names from the host's database, and the texts of what is refused,
// as start-up prints them after "server failed: ".
#include "net/listener.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <string>

namespace {

TEST(ResolvePort, NumbersAndWhatIsRefused) {
  struct Case {
    const char* text;
    int port;             // -1: refused
    const char* message;  // when refused
  };
  const Case cases[] = {
      {"8080", 8080, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"+80", 80, ""},
      {"-0", 0, ""},
      {"0080", 80, ""},
      {"65536", -1, "address 65536: invalid port"},
      {"-1", -1, "address -1: invalid port"},
      // Saturates instead of wrapping round to a valid port.
      {"18446744073709551696", -1, "address 18446744073709551696: invalid port"},
      // Not a number: looked up as a service name.
      {"", -1, "lookup tcp/: unknown port"},
      {"+", -1, "lookup tcp/+: unknown port"},
      {"80a", -1, "lookup tcp/80a: unknown port"},
      {"+-80", -1, "lookup tcp/+-80: unknown port"},
      {"no-such-service-here", -1, "lookup tcp/no-such-service-here: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto port = net::resolve_port(c.text);
    if (c.port >= 0) {
      ASSERT_TRUE(port) << port.error().text();
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port) << *port;
      EXPECT_EQ(port.error().message, c.message);
    }
  }
}

// A service name is what the host's service database says of it.
TEST(ResolvePort, AServiceNameIsLookedUp) {
  const servent* http = ::getservbyname("http", "tcp");
  const auto port = net::resolve_port("http");
  if (http != nullptr) {
    ASSERT_TRUE(port) << port.error().text();
    EXPECT_EQ(*port, ntohs(static_cast<std::uint16_t>(http->s_port)));
  } else {
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message, "lookup tcp/http: unknown port");
  }
}

// An address that names a host, or brackets one, is refused before any
// socket is opened.
TEST(OpenListener, AddressesThatNameAHostAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "listen tcp: address :127.0.0.1:80: too many colons in address"},
      {"[::1]", "listen tcp: address :[::1]: too many colons in address"},
      {"[80", "listen tcp: address :[80: unexpected '[' in address"},
      {"80]", "listen tcp: address :80]: unexpected ']' in address"},
      {"99999", "listen tcp: address 99999: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto l = net::open_listener(c.text);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message, c.message);
  }
}

}  // namespace
