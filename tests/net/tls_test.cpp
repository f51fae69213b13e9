#include "net/tls.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "common/loopback_peer.h"
#include "driver/init.h"
#include "net/connect.h"

namespace drav {
namespace {

using test::loopback_peer;
using test::peer_step;

net_addr loopback()
{
  return ipv4_addr(127, 0, 0, 1);
}

class TlsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = opt;
    opt.verbose = 0;
    set_.readtimeout = 5;
    set_.connecttimeout = 5;
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { opt = saved_; }
  options set_;
  options saved_;  // the log's verbosity
};

TEST_F(TlsTest, HelloNamesTheHostButNeverAnAddressAndAPlainAnswerFailsTheHandshake)
{
  struct row {
    const char* host;
    bool named;  // the server name goes out in the hello
  } rows[] = {{"files.example", true}, {"127.0.0.1", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.host);
    // A server that answers a hello in plain HTTP.
    loopback_peer peer({peer_step{peer_step::RECV_SOME, std::string(150, 'x'), 0, 5},
                        test::send_step("HTTP/1.0 400 Bad Request\r\n\r\n"), test::close_step()});
    net_state net(set_);
    connection conn(connect_to_address(net, loopback(), peer.port(), nullptr));
    ASSERT_TRUE(conn.is_open());
    EXPECT_EQ(net.tls.connect(conn, r.host), TLS_HANDSHAKE_FAILED);
    // Left plain and open for the caller, which closes it.
    EXPECT_TRUE(conn.is_open());
    EXPECT_EQ(conn.layer(), nullptr);
    EXPECT_EQ(conn.peer().verified_name, "");
    conn.close();
    peer.join();
    std::string hello = peer.received();
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(hello[0], '\x16');  // a handshake record
    EXPECT_EQ(hello.find("files.example") != std::string::npos, r.named);
  }
}

}  // namespace
}  // namespace drav
