/*
 * Tests the client side of the FTP control dialogue: reading replies, building requests, logging
 * in and sending single commands. Most tests write the server's replies into one end of a socket
 * pair in advance, call an ftp_ function on the other end, and then compare the result code, the
 * output arguments and the exact bytes sent. As the replies are already waiting, no server thread
 * is needed. PORT uses a loopback TCP pair instead, and one login runs through an XOR layer to
 * show that the dialogue uses the connection's transport.
 */
#include "ftp/ftp-basic.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "common/test_files.h"
#include "driver/init.h"
#include "ftp/ftp-otp.h"
#include "net/connect.h"
#include "net/connection.h"
#include "net/host.h"

namespace drav {
namespace {

// FD as a control connection with the default read time-out.
ftp_control control(int fd, bool show_dialogue = false)
{
  // The time-out comes from a fresh options object and not from the global opt, so a test that
  // changes opt does not alter it.
  return {fd, options().readtimeout, show_dialogue};
}

// A control connection whose server side is a script: the replies are
// written in advance into the peer end, and what the client sent is read
// back from it afterwards.
struct scripted_control {
  // A value of -1 means there is nothing to close. A test that closes an end itself, or hands it
  // to a connection, must set it to -1, or the destructor would close that descriptor number a
  // second time.
  int client = -1;
  int server = -1;

  explicit scripted_control(const std::string& replies)
  {
    // A write to a closed peer then fails with an error instead of killing the test process, which
    // the WriteFailure test depends on. The setting holds for the whole process and is not
    // restored.
    std::signal(SIGPIPE, SIG_IGN);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      client = sv[0];
      server = sv[1];
    }
    // The whole script is written before the client reads anything, so it has to fit into the
    // socket's buffer; a larger one would block here with nobody to drain it.
    if (!replies.empty() && write(server, replies.data(), replies.size()) < 0)
      ADD_FAILURE() << "script write failed";
    // The end of the script is the end of the stream, so that a client
    // waiting for more fails at once instead of timing out.
    shutdown(server, SHUT_WR);
  }
  ~scripted_control()
  {
    if (client >= 0)
      close(client);
    if (server >= 0)
      close(server);
  }
  // Collects what the client has written so far. The client end is usually still open, so a
  // blocking read would hang once the data ran out; in non-blocking mode it returns -1 and ends
  // the loop. The bytes are consumed, so a second call yields only what was sent later.
  std::string sent()
  {
    std::string out;
    fcntl(server, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(server, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(FtpReply, MultiLineRepliesEndAtTheFirstFinalLine)
{
  struct row {
    const char* script;
    int result;
    const char* reply;
  };
  // Any three digits and a space at the start of a line end the reply, whatever code opened it:
  // "123 looks final" closes a 220 reply, while the indented 123 does not. A last line cut off by
  // the end of the stream still counts. "220" with no space after it is not a final line, so that
  // script runs out and fails.
  const row rows[] = {
      {"220-Welcome\r\n220-second\r\n220 ready\r\n", RR_FTP_OK, "220 ready"},
      {"220-Welcome\r\nfree text\r\n  123 indented\r\n123 looks final\r\n220 end\r\n", RR_FTP_OK,
       "123 looks final"},
      {"220-Welcome\n220 bare LF\n", RR_FTP_OK, "220 bare LF"},
      {"220 no line end", RR_FTP_OK, "220 no line end"},
      {"220-cut off\r\n", RR_FTP_BAD_REPLY, ""},
      {"", RR_FTP_BAD_REPLY, ""},
      {"22 short\r\n220\r\n", RR_FTP_BAD_REPLY, ""},
      {"999 odd code\r\n", RR_FTP_OK, "999 odd code"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    scripted_control ctl(r.script);
    std::string reply;
    EXPECT_EQ(ftp_read_reply(control(ctl.client), reply), r.result);
    // The text is compared only on success; the empty texts in the failing rows are not checked.
    if (r.result == RR_FTP_OK) {
      EXPECT_EQ(reply, r.reply);
    }
  }
}

// A line of 5000 characters fails the whole read even though a good final line follows it, so the
// reader does not skip ahead to "220 ok".
TEST(FtpReply, OverlongLinesFailAndWideRepliesStayWhole)
{
  scripted_control longline(std::string(5000, 'x') + "\r\n220 ok\r\n");
  std::string reply;
  EXPECT_EQ(ftp_read_reply(control(longline.client), reply), RR_FTP_BAD_REPLY);

  scripted_control wide("220 " + std::string(300, 'y') + "\r\n");
  ASSERT_EQ(ftp_read_reply(control(wide.client), reply), RR_FTP_OK);
  // 4 characters of "220 " and 300 of filler: the line end is not part of the reply.
  EXPECT_EQ(reply.size(), 304u);
}

// Stands in for an encrypting layer: every byte crosses the socket XORed
// with a key, so a read, peek or write that went around the layer would
// carry garbage.
struct xor_layer : transport {
  // XOR with the same key undoes itself, so this one function encodes the script and decodes what
  // was sent. For a count of 0 or -1 the loop does nothing, so the end of the stream and errors
  // pass through unchanged.
  static void flip(char* buf, int n)
  {
    for (int i = 0; i < n; ++i)
      buf[i] = static_cast<char>(buf[i] ^ 0x5a);
  }
  int read(int fd, char* buf, int size) override
  {
    int n = transport::read(fd, buf, size);
    flip(buf, n);
    return n;
  }
  // Only the caller's copy is decoded. Data that stays in the socket remains encoded, so a later
  // read decodes it exactly once.
  int peek(int fd, char* buf, int size) override
  {
    int n = transport::peek(fd, buf, size);
    flip(buf, n);
    return n;
  }
  // The caller's buffer is const, so a copy is encoded. The length does not change, and the count
  // returned by the base class therefore fits the caller's data as well.
  int write(int fd, const char* buf, int size) override
  {
    std::string out(buf, static_cast<std::size_t>(size));
    flip(out.data(), size);
    return transport::write(fd, out.data(), size);
  }
};

TEST(FtpLogin, TheDialogueGoesThroughTheConnectionsLayer)
{
  std::string script = "220-Hi\r\n220 ready\r\n331 password\r\n230 in\r\n";
  // The server end has no layer of its own, so the script must be encoded by hand before it is
  // written, and the client's bytes decoded by hand afterwards.
  xor_layer::flip(script.data(), static_cast<int>(script.size()));
  scripted_control ctl(script);
  connection conn(ctl.client);
  ctl.client = -1;  // the connection owns it now
  conn.attach(std::make_unique<xor_layer>());
  // The control is built from the connection here, not from a bare descriptor as in control(), and
  // that is how the login reaches the attached layer.
  EXPECT_EQ(ftp_login({conn, options().readtimeout, false}, "u", "p"), RR_FTP_OK);
  std::string sent = ctl.sent();
  xor_layer::flip(sent.data(), static_cast<int>(sent.size()));
  EXPECT_EQ(sent, "USER u\r\nPASS p\r\n");
}

TEST(FtpRequest, LineEndsInsideArgumentsBecomeSpaces)
{
  EXPECT_EQ(ftp_build_request("PWD", nullptr, false), "PWD\r\n");
  // Each CR and each LF turns into one space, hence two spaces after "b". A line end left in place
  // would end the command early and make the server read the rest as another one. A null argument
  // adds nothing, while an empty one still adds the separating space.
  EXPECT_EQ(ftp_build_request("RETR", "a\nb\r\nc", false), "RETR a b  c\r\n");
  EXPECT_EQ(ftp_build_request("CWD", "", false), "CWD \r\n");
}

TEST(FtpLogin, Dialogues)
{
  struct row {
    const char* name;
    const char* script;
    const char* user;
    const char* password;
    int result;
    const char* sent;
  };
  // In the s/key and opiekey rows the password is a pass phrase that does not cross the wire: PASS
  // carries six words computed from it, the sequence number and the seed. A challenge with a bad
  // number or without a seed ends the login after USER, even where a 230 is already waiting in the
  // script.
  const row rows[] = {
      {"plain", "220-Hi\r\n220 ready\r\n331 password\r\n230 in\r\n", "u", "p", RR_FTP_OK,
       "USER u\r\nPASS p\r\n"},
      {"no password needed", "220 ready\r\n230 welcome\r\n", "anonymous", "p", RR_FTP_OK,
       "USER anonymous\r\n"},
      {"bad greeting", "421 busy\r\n", "u", "p", RR_FTP_SERVER_ERROR, ""},
      {"user refused", "220 ready\r\n530 no\r\n", "u", "p", RR_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"password refused", "220 ready\r\n331 pw\r\n530 wrong\r\n", "u", "p", RR_FTP_LOGIN_INCORRECT,
       "USER u\r\nPASS p\r\n"},
      {"silent after user", "220 ready\r\n", "u", "p", RR_FTP_BAD_REPLY, "USER u\r\n"},
      {"s/key in capitals", "220 ready\r\n331 S/KEY 99 correct\r\n230 ok\r\n", "u",
       "OTP's are good", RR_FTP_OK, "USER u\r\nPASS LONG IVY JULY AJAR BOND LEE\r\n"},
      {"opiekey", "220 ready\r\n331 opiekey 0 correct\r\n230 ok\r\n", "u", "OTP's are good",
       RR_FTP_OK, "USER u\r\nPASS ULAN NEW ARMY FUSE SUIT EYED\r\n"},
      {"malformed challenge", "220 ready\r\n331 s/key 97x seed\r\n230 ok\r\n", "u", "p",
       RR_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"challenge without seed separator", "220 ready\r\n331 s/key 97\r\n", "u", "p",
       RR_FTP_LOGIN_REFUSED, "USER u\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scripted_control ctl(r.script);
    EXPECT_EQ(ftp_login(control(ctl.client), r.user, r.password), r.result);
    // Checked for failed logins too, to show that nothing more is sent after the reply that ended
    // the dialogue; after a 421 greeting not even USER goes out.
    EXPECT_EQ(ctl.sent(), r.sent);
  }
}

// A refused login hands back the reply that refused it, so that a server
// that is only full is told from one that refuses the user.
TEST(FtpLogin, RefusalsSayWhetherTheServerIsOnlyFull)
{
  struct row {
    const char* script;
    const char* refusal;
    bool full;
  };
  // The refusal may come as the greeting, after USER or after PASS. The code alone does not settle
  // whether the server is full: 530 appears with both answers, so the wording has to decide.
  const row rows[] = {
      {"421 Too many connections. Service temporarily unavailable.\r\n",
       "421 Too many connections. Service temporarily unavailable.", true},
      {"220 ready\r\n421 There are too many connected users, please try later.\r\n",
       "421 There are too many connected users, please try later.", true},
      {"220 ready\r\n331 pw\r\n530 Too many users - try again later\r\n",
       "530 Too many users - try again later", true},
      {"220 ready\r\n530 Sorry, the maximum number of clients (3) are already connected\r\n",
       "530 Sorry, the maximum number of clients (3) are already connected", true},
      {"220 ready\r\n331 pw\r\n530 Login incorrect.\r\n", "530 Login incorrect.", false},
      {"500 go away\r\n", "500 go away", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    scripted_control ctl(r.script);
    std::string refusal;
    EXPECT_NE(ftp_login(control(ctl.client), "u", "p", &refusal), RR_FTP_OK);
    EXPECT_EQ(refusal, r.refusal);
    EXPECT_EQ(ftp_reply_says_full(refusal), r.full);
  }
  // Text about many users in a reply that is no refusal says nothing.
  EXPECT_FALSE(ftp_reply_says_full("230 Too many users would be a pity; welcome."));
}

// A sequence number keeps its first nine significant digits, however long.
TEST(FtpLogin, SequenceNumbersBeyondAnyOneTimePasswordSystemAreRefused)
{
  // Leading zeros do not count against the bound.
  for (const char* seq : {"9999", "00009999"}) {
    SCOPED_TRACE(seq);
    // Both spellings must lead to the response for 9999, computed here instead of written out.
    const std::string expected = "USER u\r\nPASS " + otp_response(9999, "seed", "p") + "\r\n";
    scripted_control ctl(std::string("220 ready\r\n331 s/key ") + seq + " seed\r\n230 ok\r\n");
    EXPECT_EQ(ftp_login(control(ctl.client), "u", "p"), RR_FTP_OK);
    EXPECT_EQ(ctl.sent(), expected);
  }
  // The count of hash rounds is the server's choice: a huge one would keep
  // the client busy for minutes, so it is no challenge at all.
  for (const char* seq : {"10000", "123456789", "12345678999999999999"}) {
    SCOPED_TRACE(seq);
    scripted_control ctl(std::string("220 ready\r\n331 s/key ") + seq + " seed\r\n230 ok\r\n");
    // 10000 is the first number past the bound. The twenty-digit one does not fit a signed 64-bit
    // integer, and it must be refused as too large, not wrap round to a small count.
    EXPECT_EQ(ftp_login(control(ctl.client), "u", "p"), RR_FTP_LOGIN_REFUSED);
    EXPECT_EQ(ctl.sent(), "USER u\r\n");
  }
}

TEST(FtpLogin, ServerResponseShowsEveryLineButNeverThePassword)
{
  // The login reads its debug setting from global state, so the options are copied first and put
  // back once the log has been collected.
  options saved = opt;
  opt.debug = true;
  test::scoped_log logging({false, false, true});
  test::stderr_capture cap;
  {
    // The first login answers an s/key challenge, so the computed response has to stay out of the
    // log just as the password does. The second sends a plain password with a line feed in it,
    // whose first part must not show either.
    scripted_control ctl("220-one\r\n220 two\r\n331 s/key 5 seed\r\n230 ok\r\n");
    EXPECT_EQ(ftp_login(control(ctl.client, true), "u", "hunter2"), RR_FTP_OK);
  }
  {
    scripted_control ctl("220 ready\r\n331 pw\r\n230 ok\r\n");
    EXPECT_EQ(ftp_login(control(ctl.client, true), "u", "hunter2\nx"), RR_FTP_OK);
  }
  std::string log = cap.finish();
  opt = saved;
  EXPECT_NE(log.find("220-one\n"), std::string::npos) << log;
  EXPECT_NE(log.find("220 two\n"), std::string::npos) << log;
  // The request is logged with its own CR LF, and the log adds one more line feed.
  EXPECT_NE(log.find("--> USER u\r\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("--> PASS Jheqgc Walaj!\n\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  // Computed again from the same sequence number, seed and password, to know which words to look
  // for in the log.
  std::string response = otp_response(5, "seed", "hunter2");
  EXPECT_EQ(log.find(response), std::string::npos) << log;
}

TEST(FtpCommands, PasvReplies)
{
  struct row {
    const char* reply;
    int result;
    const char* addr;
    int port;
  };
  // The port is the fifth number times 256 plus the sixth: 19 * 256 + 137 = 5001. Each number
  // counts modulo 256, so 300 becomes 44 and 1000000257 becomes 1, and an empty field counts as 0.
  // A minus sign, a missing comma or fewer than six numbers spoils the reply. Parentheses are not
  // required.
  const row rows[] = {
      {"227 Entering Passive Mode (192,168,1,2,19,137).", RR_FTP_OK, "192.168.1.2", 5001},
      {"227 Entering Passive Mode =10,0,0,1,4,1", RR_FTP_OK, "10.0.0.1", 1025},
      {"227 (300,1,1,1,0,21)", RR_FTP_OK, "44.1.1.1", 21},
      {"227 (1000000257,2,3,4,0,21)", RR_FTP_OK, "1.2.3.4", 21},  // far past any integer
      {"227 (1,,3,4,0,21)", RR_FTP_OK, "1.0.3.4", 21},
      {"227 (1,-2,3,4,5,6)", RR_FTP_BAD_PASV, nullptr, 0},
      {"227 (1,2,3,4,5)", RR_FTP_BAD_PASV, nullptr, 0},
      {"227 (1,2,3,4 5,6)", RR_FTP_BAD_PASV, nullptr, 0},
      {"227 no numbers at all", RR_FTP_BAD_PASV, nullptr, 0},
      {"502 not here", RR_FTP_NO_PASV, nullptr, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reply);
    scripted_control ctl(std::string(r.reply) + "\r\n");
    net_addr addr;
    int port = -1;
    ASSERT_EQ(ftp_send_pasv(control(ctl.client), addr, port), r.result);
    EXPECT_EQ(ctl.sent(), "PASV\r\n");
    // Rows that fail have a null address, and the outputs are not looked at for them.
    if (r.addr) {
      EXPECT_EQ(format_addr(addr), r.addr);
      EXPECT_EQ(port, r.port);
    }
  }
}

TEST(FtpCommands, EpsvReplies)
{
  // The port stands after three equal delimiters and before a fourth. The delimiter may be another
  // character, such as "!", but not a digit: "(1116441)" would otherwise read as port 644. Ports
  // run from 1 to 65535 in at most six digits, leading zeros included. A malformed 229 gives
  // RR_FTP_BAD_PASV, while a refusal of the command itself gives RR_FTP_NO_PASV.
  const struct {
    const char* reply;
    int result;
    int port;
  } rows[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", RR_FTP_OK, 6446},
      {"229 Entering Extended Passive Mode (!!!65535!)", RR_FTP_OK, 65535},
      {"229 (|||1|) trailing words", RR_FTP_OK, 1},
      {"229 (|||0|)", RR_FTP_BAD_PASV, 0},
      {"229 (|||65536|)", RR_FTP_BAD_PASV, 0},
      {"229 (|||6446)", RR_FTP_BAD_PASV, 0},
      {"229 (||6446|)", RR_FTP_BAD_PASV, 0},
      {"229 (|2|::1|6446|)", RR_FTP_BAD_PASV, 0},  // no address belongs in the answer
      {"229 (1116441)", RR_FTP_BAD_PASV, 0},
      {"229 Entering Extended Passive Mode", RR_FTP_BAD_PASV, 0},
      {"229 (|||99999999999999|)", RR_FTP_BAD_PASV, 0},
      {"229 (|||006446|)", RR_FTP_OK, 6446},
      {"229 (|||0006446|)", RR_FTP_BAD_PASV, 0},  // more than six digits
      {"229 (|||-1|)", RR_FTP_BAD_PASV, 0},
      {"229 (|||+80|)", RR_FTP_BAD_PASV, 0},
      {"229 (||||)", RR_FTP_BAD_PASV, 0},
      {"500 EPSV not understood", RR_FTP_NO_PASV, 0},
      {"522 Network protocol not supported, use (1)", RR_FTP_NO_PASV, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    scripted_control ctl(std::string(r.reply) + "\r\n");
    int port = -1;
    ASSERT_EQ(ftp_send_epsv(control(ctl.client), port), r.result);
    EXPECT_EQ(ctl.sent(), "EPSV\r\n");
    if (r.result == RR_FTP_OK) {
      EXPECT_EQ(port, r.port);
    }
  }
}

TEST(FtpCommands, EprtNamesFamilyAddressAndPort)
{
  {
    scripted_control ctl("200 EPRT command successful.\r\n");
    // The family goes out as the protocol's own number, 2 for IPv6 and 1 for IPv4, not as the
    // value of the AF_ constant.
    EXPECT_EQ(ftp_send_eprt(control(ctl.client), AF_INET6, "::1", 50001), RR_FTP_OK);
    EXPECT_EQ(ctl.sent(), "EPRT |2|::1|50001|\r\n");
  }
  {
    scripted_control ctl("200 ok\r\n");
    EXPECT_EQ(ftp_send_eprt(control(ctl.client), AF_INET, "127.0.0.1", 21), RR_FTP_OK);
    EXPECT_EQ(ctl.sent(), "EPRT |1|127.0.0.1|21|\r\n");
  }
  {
    scripted_control ctl("500 'EPRT': command not understood\r\n");
    EXPECT_EQ(ftp_send_eprt(control(ctl.client), AF_INET, "127.0.0.1", 21), RR_FTP_PORT_REJECTED);
  }
}

TEST(FtpCommands, FeatAnnouncements)
{
  {
    scripted_control ctl(
        "211-Features supported:\r\n EPRT\r\n EPSV\r\n mdtm\r\n MLST type*;perm*;size*;modify*;\r\n"
        " REST STREAM\r\n SIZE\r\n TVFS\r\n UTF8\r\n211 End FEAT.\r\n");
    ftp_features f;
    ASSERT_EQ(ftp_send_feat(control(ctl.client), f), RR_FTP_OK);
    EXPECT_EQ(ctl.sent(), "FEAT\r\n");
    // The lower-case "mdtm" counts, so names are matched without regard to case, and the MLST line
    // is what sets mlsd.
    EXPECT_TRUE(f.answered && f.eprt && f.epsv && f.mdtm && f.mlsd && f.rest_stream && f.size &&
                f.utf8);
  }
  {
    // Lines without the leading space are not features (the reply's own
    // first line names "EPSV" here).
    scripted_control ctl("211-EPSV MLST\r\n MDTM\r\n211 End\r\n");
    ftp_features f;
    ASSERT_EQ(ftp_send_feat(control(ctl.client), f), RR_FTP_OK);
    EXPECT_TRUE(f.answered && f.mdtm);
    EXPECT_FALSE(f.epsv || f.mlsd || f.eprt || f.utf8);
  }
  {
    scripted_control ctl("500 FEAT not understood\r\n");
    ftp_features f;
    // Set beforehand to show that a refused FEAT clears old flags. The refusal is still RR_FTP_OK,
    // so a caller has to look at answered to tell it from a real list.
    f.epsv = true;
    ASSERT_EQ(ftp_send_feat(control(ctl.client), f), RR_FTP_OK);
    EXPECT_FALSE(f.answered || f.epsv);
  }
}

TEST(FtpCommands, MdtmAndTimeValues)
{
  // The value is fourteen digits, year to second, taken as UTC; a fraction after a dot is dropped.
  // Anything malformed, a month 13 or an hour 24 gives -1, and so do times before 1970. The epoch
  // itself is a valid 0, so only -1 can stand for "no time".
  const struct {
    const char* text;
    std::time_t when;
  } values[] = {
      {"20231114221320", 1700000000}, {"20231114221320.5", 1700000000},
      {"19700101000000", 0},          {"20231114221320x", -1},
      {"2023111422132", -1},          {"20231314221320", -1},
      {"20231114241320", -1},         {"", -1},
      {"19691231235959", -1},         {"19231114221320.12", -1},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(ftp_parse_time_value(v.text), v.when);
  }
  // A 213 reply with an unreadable time is still a success with the time unknown. In a reply, a
  // space after the value does no harm.
  const struct {
    const char* reply;
    int result;
    std::time_t when;
  } rows[] = {
      {"213 20231114221320", RR_FTP_OK, 1700000000},
      {"213 20231114221320.250 ", RR_FTP_OK, 1700000000},
      {"213 yesterday", RR_FTP_OK, -1},
      {"550 No such file", RR_FTP_NO_SUCH_FILE, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    scripted_control ctl(std::string(r.reply) + "\r\n");
    // Starts at 0 so that the -1 expected after a 550 can only have been stored by the call.
    std::time_t when = 0;
    EXPECT_EQ(ftp_send_mdtm(control(ctl.client), "a b.txt", when), r.result);
    EXPECT_EQ(when, r.when);
    EXPECT_EQ(ctl.sent(), "MDTM a b.txt\r\n");
  }
}

TEST(FtpCommands, MlsdRefusalsAreTold)
{
  const struct {
    const char* reply;
    int result;
  } rows[] = {
      {"150 Opening data connection", RR_FTP_OK},
      {"550 No such directory", RR_FTP_NO_SUCH_FILE},
      {"500 Unknown command", RR_FTP_SERVER_ERROR},
      {"502 Not implemented", RR_FTP_SERVER_ERROR},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    scripted_control ctl(std::string(r.reply) + "\r\n");
    std::string reply;
    // With a null argument the command goes out bare. A 550 means the directory is missing, while
    // 500 and 502 report a server error; the reply text is handed back in all four cases.
    EXPECT_EQ(ftp_send_mlsd(control(ctl.client), nullptr, reply), r.result);
    EXPECT_EQ(reply, r.reply);
    EXPECT_EQ(ctl.sent(), "MLSD\r\n");
  }
}

TEST(FtpCommands, ReplyClassesDecide)
{
  struct row {
    const char* name;
    // The lambdas capture nothing and so convert to plain function pointers; each builds its
    // control from the descriptor it is given.
    retr_result (*call)(int fd);
    const char* reply;
    int result;
    const char* sent;
  };
  // For LIST the option "-a" is tried first, and a refusal leads to a second LIST without it whose
  // reply decides: 550 then 150 is a success, 500 then 550 a missing file. RETR wants a 1xx reply,
  // so a 226 in its place is a bad reply. The long REST offset lies beyond 32 bits and must not be
  // cut.
  const row rows[] = {
      {"rest ok", [](int fd) { return ftp_send_rest(control(fd), 1234567890123); }, "350 ok",
       RR_FTP_OK, "REST 1234567890123\r\n"},
      {"rest refused", [](int fd) { return ftp_send_rest(control(fd), 5); }, "502 no",
       RR_FTP_REST_FAILED, "REST 5\r\n"},
      {"retr starts",
       [](int fd) {
         std::string reply_text;
         return ftp_send_retr(control(fd), "a\nb", reply_text);
       },
       "150 go", RR_FTP_OK, "RETR a b\r\n"},
      {"retr missing",
       [](int fd) {
         std::string reply_text;
         return ftp_send_retr(control(fd), "f", reply_text);
       },
       "550 no", RR_FTP_NO_SUCH_FILE, "RETR f\r\n"},
      {"retr odd",
       [](int fd) {
         std::string reply_text;
         return ftp_send_retr(control(fd), "f", reply_text);
       },
       "226 done?", RR_FTP_BAD_REPLY, "RETR f\r\n"},
      {"cwd ok", [](int fd) { return ftp_send_cwd(control(fd), "/pub"); }, "250 ok", RR_FTP_OK,
       "CWD /pub\r\n"},
      {"cwd missing", [](int fd) { return ftp_send_cwd(control(fd), "x"); }, "550 no",
       RR_FTP_NO_SUCH_FILE, "CWD x\r\n"},
      {"cwd odd", [](int fd) { return ftp_send_cwd(control(fd), "x"); }, "421 bye",
       RR_FTP_BAD_REPLY, "CWD x\r\n"},
      {"type ok", [](int fd) { return ftp_send_type(control(fd), 'I'); }, "200 ok", RR_FTP_OK,
       "TYPE I\r\n"},
      {"type refused", [](int fd) { return ftp_send_type(control(fd), 'E'); }, "504 no",
       RR_FTP_TYPE_REJECTED, "TYPE E\r\n"},
      {"list starts",
       [](int fd) {
         std::string reply_text;
         return ftp_send_list(control(fd), nullptr, reply_text);
       },
       "150 here", RR_FTP_OK, "LIST -a\r\n"},
      {"list without -a",
       [](int fd) {
         std::string reply_text;
         return ftp_send_list(control(fd), nullptr, reply_text);
       },
       "550 bad option\r\n150 here", RR_FTP_OK, "LIST -a\r\nLIST\r\n"},
      {"list with argument",
       [](int fd) {
         std::string reply_text;
         return ftp_send_list(control(fd), "d", reply_text);
       },
       "500 what\r\n550 no such", RR_FTP_NO_SUCH_FILE, "LIST -a d\r\nLIST d\r\n"},
      {"silent server", [](int fd) { return ftp_send_cwd(control(fd), "x"); }, "", RR_FTP_BAD_REPLY,
       "CWD x\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // An empty reply makes an empty script, not a blank line, so the client meets the end of the
    // stream at once.
    scripted_control ctl(*r.reply ? std::string(r.reply) + "\r\n" : std::string());
    EXPECT_EQ(r.call(ctl.client), r.result);
    EXPECT_EQ(ctl.sent(), r.sent);
  }
}

TEST(FtpCommands, SystemTypes)
{
  struct row {
    const char* reply;
    int result;
    int type;
  };
  // Names are matched without regard to case, and "WINDOWS2000" shows that the start of the word
  // is enough. An empty or unknown name is a successful FTP_SYS_OTHER, not an error.
  const row rows[] = {
      {"215 UNIX Type: L8", RR_FTP_OK, FTP_SYS_UNIX},
      {"215 unix", RR_FTP_OK, FTP_SYS_UNIX},
      {"215 VMS", RR_FTP_OK, FTP_SYS_VMS},
      {"215 Windows_NT", RR_FTP_OK, FTP_SYS_WINNT},
      {"215 WINDOWS2000 version 5", RR_FTP_OK, FTP_SYS_WINNT},
      {"215 MACOS Peter's Server", RR_FTP_OK, FTP_SYS_MACOS},
      {"215 OS/400 is the remote operating system", RR_FTP_OK, FTP_SYS_OS400},
      {"215 ", RR_FTP_OK, FTP_SYS_OTHER},
      {"215 NETWARE", RR_FTP_OK, FTP_SYS_OTHER},
      {"500 unknown command", RR_FTP_SERVER_ERROR, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reply);
    scripted_control ctl(std::string(r.reply) + "\r\n");
    // A refused SYST must leave this -1 untouched.
    int type = -1;
    EXPECT_EQ(ftp_send_syst(control(ctl.client), type), r.result);
    EXPECT_EQ(type, r.type);
  }
}

TEST(FtpCommands, PwdAndSize)
{
  {
    scripted_control ctl("257 \"/pub/dir\" is current\r\n");
    // The directory is the text between the quotes. When the reply has none, or is a refusal, the
    // old value has to survive.
    std::string dir = "old";
    EXPECT_EQ(ftp_send_pwd(control(ctl.client), dir), RR_FTP_OK);
    EXPECT_EQ(dir, "/pub/dir");
  }
  for (const char* reply : {"257 no quotes\r\n", "550 no\r\n"}) {
    scripted_control ctl(reply);
    std::string dir = "old";
    EXPECT_EQ(ftp_send_pwd(control(ctl.client), dir), RR_FTP_SERVER_ERROR);
    EXPECT_EQ(dir, "old");
  }
  struct row {
    const char* reply;
    int result;
    std::int64_t size;
  };
  // A size of 0 stands for "not known": a refusal, a number too large for 64 bits and plain
  // garbage all give it together with RR_FTP_OK. Only a missing reply is a failure.
  const row rows[] = {
      {"213 1234567890123", RR_FTP_OK, 1234567890123},
      {"550 not a plain file", RR_FTP_OK, 0},
      {"213 99999999999999999999", RR_FTP_OK, 0},
      {"213 garbage", RR_FTP_OK, 0},
      {"", RR_FTP_BAD_REPLY, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reply);
    scripted_control ctl(*r.reply ? std::string(r.reply) + "\r\n" : std::string());
    // Starts at -1 to show that the call stores a size in every row, the failing one included.
    std::int64_t size = -1;
    EXPECT_EQ(ftp_send_size(control(ctl.client), "f", size), r.result);
    EXPECT_EQ(size, r.size);
    EXPECT_EQ(ctl.sent(), "SIZE f\r\n");
  }
}

TEST(FtpCommands, WriteFailure)
{
  scripted_control ctl("");
  // With the peer gone the client's write fails at once, so both commands report the write and not
  // a missing reply. The end is then marked -1 to keep the destructor from closing it again.
  close(ctl.server);
  ctl.server = -1;
  EXPECT_EQ(ftp_send_cwd(control(ctl.client), "x"), RR_WRITE_FAILED);
  std::string reply_text;
  EXPECT_EQ(ftp_send_list(control(ctl.client), nullptr, reply_text), RR_WRITE_FAILED);
}

// A connected TCP pair on loopback, for PORT, which needs an IPv4 address.
struct tcp_control {
  int client = -1;
  int server = -1;
  tcp_control()
  {
    // The zeroed address asks for port 0, so the system picks a free port and getsockname reads it
    // back for the connect. The connection completes in the listener's backlog before accept is
    // called, which lets one thread play both sides.
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(lst, 1);
    getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      ADD_FAILURE() << "loopback connect failed";
    server = accept(lst, nullptr, nullptr);
    close(lst);
  }
  ~tcp_control()
  {
    close(client);
    close(server);
  }
};

TEST(FtpCommands, PortAnnouncesTheListener)
{
  for (const char* reply : {"200 PORT ok\r\n", "500 no\r\n"}) {
    SCOPED_TRACE(reply);
    tcp_control ctl;
    // The reply is waiting before PORT is sent, as in the scripted tests.
    ASSERT_EQ(write(ctl.server, reply, std::strlen(reply)),
              static_cast<ssize_t>(std::strlen(reply)));
    socket_guard listener;
    int result = ftp_send_port(control(ctl.client), listener);
    char buf[128] = {};
    // Reading one byte less than the zeroed buffer holds keeps the text terminated for sscanf.
    ssize_t n = read(ctl.server, buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    int a, b, c, d, p1, p2;
    ASSERT_EQ(std::sscanf(buf, "PORT %d,%d,%d,%d,%d,%d\r\n", &a, &b, &c, &d, &p1, &p2), 6) << buf;
    // Checks all four numbers in one comparison: 127,0,0,1 gives 127 * 1000000 + 1 = 127000001.
    EXPECT_EQ(a * 1000000 + b * 10000 + c * 100 + d, 127000001);
    if (reply[0] == '2') {
      ASSERT_EQ(result, RR_FTP_OK);
      ASSERT_TRUE(listener.is_open());
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
      // The announced port has to be the one the listener is really bound to; the socket address
      // holds it in network byte order.
      EXPECT_EQ(ntohs(sa.sin_port), p1 * 256 + p2);
    } else {
      EXPECT_EQ(result, RR_FTP_PORT_REJECTED);
      // After a refusal the listener must not be left open for the caller.
      EXPECT_FALSE(listener.is_open());
    }
  }
}

TEST(FtpCommands, TypeFromParams)
{
  struct row {
    const char* params;
    char type;
  };
  // The letter after "type=" is taken in upper case and not checked against a list, so "d" gives
  // 'D', and whatever follows it is ignored. No parameters, another key or a missing letter all
  // fall back to 'I'.
  const row rows[] = {{nullptr, 'I'}, {"type=a", 'A'}, {"TYPE=i", 'I'},
                      {"type=", 'I'}, {"typo=a", 'I'}, {"type=d;x", 'D'}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.params ? r.params : "(none)");
    EXPECT_EQ(ftp_type_from_params(r.params), r.type);
  }
}

}  // namespace
}  // namespace drav
