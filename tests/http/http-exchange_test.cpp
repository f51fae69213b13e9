#include "http/http-exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>

#include "driver/init.h"
#include "net/connect.h"
#include "net/host.h"
#include "support/loopback_peer.h"

namespace drav {
namespace {

// Both names stand for 127.0.0.1.
lookup_answer two_names_resolver(const char* name)
{
  lookup_answer answer;
  std::string n = name;
  if (n != "one.test" && n != "two.test")
    answer.error = EAI_NONAME;
  else
    answer.addresses.push_back(ipv4_addr(127, 0, 0, 1));
  return answer;
}

TEST(KeptConnection, ATlsConnectionServesOnlyHttpsOfTheNameItWasVerifiedFor)
{
  options saved = opt;
  opt.verbose = 0;
  run_net_state().hosts.clear();
  set_host_resolver(two_names_resolver);
  test::loopback_peer peer({test::pause_step(3)}, 2);
  net_addr local = ipv4_addr(127, 0, 0, 1);
  struct row {
    bool kept_secure;
    const char* host;
    bool secure;
    bool usable;
  } rows[] = {
      {false, "one.test", false, true},
      {false, "two.test", false, true},  // another name of the same address
      {false, "one.test", true, false},
      {true, "one.test", true, true},
      {true, "one.test", false, false},
      {true, "two.test", true, false},  // the certificate named one.test only
  };
  // One connection kept plain, then a second one kept as secure.
  int fd = -1;
  bool fd_secure = false;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.host) + (r.kept_secure ? " kept secure" : " kept plain") +
                 (r.secure ? ", https" : ", http"));
    if (fd < 0 || fd_secure != r.kept_secure) {
      fd = connect_to_address(run_net_state(), local, peer.port(), nullptr);
      fd_secure = r.kept_secure;
      ASSERT_GE(fd, 0);
    }
    keep_connection("one.test", peer.port(), fd, r.kept_secure);
    bool lookup_failed = true;
    EXPECT_EQ(kept_connection_usable(r.host, peer.port(), lookup_failed, r.secure), r.usable);
    EXPECT_FALSE(lookup_failed);
  }
  drop_kept_connection();
  set_host_resolver(nullptr);
  run_net_state().hosts.clear();
  opt = saved;
}

}  // namespace
}  // namespace drav
