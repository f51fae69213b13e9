/*
 * Carries the client's side of an FTP control connection: it composes a command, sends it, reads
 * the reply and turns the reply's class digit into a result code. The ftp_send_ functions go
 * through ftp_command, which pairs ftp_build_request with ftp_read_reply, so each command sent is
 * followed by the reading of one reply. ftp_login has to come first on a new connection, because
 * it reads the greeting that the server sends unasked. The ftp_parse_ functions work on text alone
 * and touch no connection. Nothing is remembered between calls; results go back through the
 * reference parameters.
 */
#include "ftp/ftp-basic.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "ftp/ftp-otp.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/transfer.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/text.h"

namespace drav {

namespace {

// Three digits and a space end a reply: "226 Done" does, "226-Done" does not. The length test also
// promises that a reply read successfully has at least four characters, which the later reads from
// index 3 or 4 rely on.
bool is_final_line(const std::string& line)
{
  return line.size() >= 4 && c_isdigit(line[0]) && c_isdigit(line[1]) && c_isdigit(line[2]) &&
         line[3] == ' ';
}

// Sends COMMAND [ARG] and reads the reply into REPLY.
retr_result ftp_command(const ftp_control& ctl, const char* command, const char* arg,
                        std::string& reply, std::string* lines = nullptr)
{
  // Building the request also logs it, so it appears in the log ahead of its reply.
  std::string request = ftp_build_request(command, arg, ctl.show_dialogue);
  int written = sock_write(ctl.sock, request.data(), static_cast<int>(request.size()), ctl.timeout);
  if (written < 0)
    return RR_WRITE_FAILED;
  return ftp_read_reply(ctl, reply, lines);
}

// An empty reply gives NUL, which matches none of the class digits the callers compare with.
char reply_class(const std::string& reply)
{
  return reply.empty() ? '\0' : reply[0];
}

// The one-time-password challenge prefixes, compared without regard to case.
constexpr const char* otp_challenges[] = {"331 s/key ", "331 opiekey "};

// When REPLY carries an S/Key or OPIE challenge, replaces PASSWORD by the
// response. False when the challenge is malformed.
bool answer_otp_challenge(const std::string& reply, std::string& password)
{
  for (const char* prefix : otp_challenges) {
    std::size_t len = std::strlen(prefix);
    if (!ascii_istarts_with(reply, prefix))
      continue;
    // For "331 s/key 99 ab123" the prefix is 10 long, the digits end at index 12, where the space
    // must stand, and the seed "ab123" starts at 13.
    std::size_t i = len;
    while (i < reply.size() && c_isdigit(reply[i]))
      ++i;
    // The sequence number is how many times the response is hashed, and
    // the server chooses it: one-time-password systems count down from a
    // few hundred and stop at 9999, so a larger number is no challenge of
    // theirs, only a way to make the client spin.
    std::size_t first = len;
    // Leading zeros do not count towards the four digits allowed: "00099" is read as 99, while
    // "10000" is refused.
    while (first < i && reply[first] == '0')
      ++first;
    int seq = 0;
    if (i - first > 4)
      return false;
    // Without a digit other than zero the range is empty and seq stays 0.
    if (first < i)
      std::from_chars(reply.data() + first, reply.data() + i, seq);
    if (i >= reply.size() || reply[i] != ' ')
      return false;
    std::string seed = reply.substr(i + 1);
    // The password is both the input of the computation and the place its result goes, so the
    // caller then sends the response in the ordinary PASS command.
    password = otp_response(seq, seed.c_str(), password.c_str());
    return true;
  }
  // A reply without either prefix is an ordinary password prompt; the password stays as it was.
  return true;
}

}  // namespace

// Reads line after line until is_final_line accepts one. REPLY is assigned only then, so on a
// failure it keeps its earlier content, while LINES may already have been cleared and partly
// filled.
retr_result ftp_read_reply(const ftp_control& ctl, std::string& reply, std::string* lines)
{
  constexpr std::size_t max_kept = 64 * 1024;
  if (lines)
    lines->clear();
  for (;;) {
    std::optional<std::string> line = read_text_line(ctl.sock, ctl.timeout);
    if (!line)
      return RR_FTP_BAD_REPLY;
    // Cuts the line end off in place, so that neither the log nor the kept text carries a CR or LF
    // from the server.
    line->resize(without_line_end(*line).size());
    if (ctl.show_dialogue)
      log_printf(LOGL_NORMAL, "%s\n", escape_unprintable(line->c_str()).c_str());
    else
      debug_printf("%s\n", escape_unprintable(line->c_str()).c_str());
    if (!is_final_line(*line)) {
      // The strict comparison leaves room for the "\n" added below. A line that does not fit is
      // left out, but reading goes on, since the final line must still be consumed before the next
      // command.
      if (lines && lines->size() + line->size() < max_kept) {
        *lines += *line;
        *lines += '\n';
      }
      continue;
    }
    reply = std::move(*line);
    return RR_FTP_OK;
  }
}

// Builds two texts side by side: the request holds the bytes to send, the shown one has its
// argument escaped for the log.
std::string ftp_build_request(const char* command, const char* arg, bool show)
{
  std::string request = command;
  std::string shown = command;
  if (arg) {
    std::string value = arg;
    // A CR or LF inside the argument would end the command early and make the server take the rest
    // as another command. Each becomes one space, so "a\r\nb" is sent as "a", two spaces and "b".
    if (value.find_first_of("\r\n") != std::string::npos) {
      for (char& c : value)
        if (c == '\r' || c == '\n')
          c = ' ';
      // The notice quotes the argument before and after the change, so it is left out for PASS.
      if (std::strcmp(command, "PASS") != 0) {
        std::string old_shown = escape_unprintable(arg);
        debug_printf("\nDetected newlines in %s \"%s\"; changing to %s \"%s\"\n", command,
                     old_shown.c_str(), command, escape_unprintable(value).c_str());
      }
    }
    request += ' ';
    request += value;
    shown += ' ';
    shown += escape_unprintable(value);
  }
  request += "\r\n";
  shown += "\r\n";
  // The password never reaches the log, whatever it is.
  bool secret = std::strncmp(request.c_str(), "PASS", 4) == 0;
  // Both branches print a fixed text for PASS instead of the composed one; a change to the logging
  // has to keep this in each of them.
  if (show) {
    if (secret)
      log_puts(LOGL_ALWAYS, "--> PASS Jheqgc Walaj!\n\n");
    else
      log_printf(LOGL_ALWAYS, "--> %s\n", shown.c_str());
  } else if (secret) {
    debug_printf("\n--> PASS Jheqgc Walaj!\n\n");
  } else {
    debug_printf("\n--> %s\n", shown.c_str());
  }
  return request;
}

// Steps through the greeting, USER and PASS, stopping at the first answer that settles the login.
// Failures to write or read are returned as they come, without filling REFUSAL; the helper below
// is for replies in which the server itself said no.
retr_result ftp_login(const ftp_control& ctl, const char* user, const char* password,
                      std::string* refusal)
{
  std::string reply;
  auto refused = [&](retr_result err) {
    if (refusal)
      *refusal = reply;
    return err;
  };
  retr_result err = ftp_read_reply(ctl, reply);
  if (err != RR_FTP_OK)
    return err;
  if (reply_class(reply) != '2')
    return refused(RR_FTP_SERVER_ERROR);

  err = ftp_command(ctl, "USER", user, reply);
  if (err != RR_FTP_OK)
    return err;
  // A 2xx answer to USER means the server wants no password, so PASS is not sent; only a 3xx
  // answer asks for one.
  if (reply_class(reply) == '2')
    return RR_FTP_OK;
  if (reply_class(reply) != '3')
    return refused(RR_FTP_LOGIN_REFUSED);

  // A working copy, because a one-time-password challenge replaces it; a null password is sent as
  // an empty one.
  std::string pass = password ? password : "";
  if (!answer_otp_challenge(reply, pass))
    return RR_FTP_LOGIN_REFUSED;
  err = ftp_command(ctl, "PASS", pass.c_str(), reply);
  // This copy is overwritten before the result is looked at, so the early return below is covered
  // as well.
  std::fill(pass.begin(), pass.end(), '\0');
  if (err != RR_FTP_OK)
    return err;
  return reply_class(reply) == '2' ? RR_FTP_OK : refused(RR_FTP_LOGIN_INCORRECT);
}

bool ftp_reply_says_full(std::string_view reply)
{
  // Only the refusing classes 4 and 5 count, so a greeting such as "220 maximum number of users is
  // 50" is not taken for a full server.
  if (reply.size() < 3 || (reply[0] != '4' && reply[0] != '5'))
    return false;
  if (reply.substr(0, 3) == "421")
    return true;
  // The wordings servers use when their limit of clients is reached:
  // "530 Too many users", "Sorry, the maximum number of clients ...".
  for (std::string_view words : {"too many", "maximum number"})
    for (std::size_t i = 0; i + words.size() <= reply.size(); ++i)
      if (ascii_iequals(reply.substr(i, words.size()), words))
        return true;
  return false;
}

// Listens first and announces afterwards, so that the port is already open when the server learns
// of it.
retr_result ftp_send_port(const ftp_control& ctl, socket_guard& listener)
{
  // Emptied before anything can fail, so each error return leaves the caller without a listener.
  listener.reset();
  net_addr addr;
  if (!socket_side_address(ctl.sock.fd(), addr, SIDE_LOCAL))
    return RR_FTP_SYSTEM_ERROR;
  // PORT names IPv4 addresses only; an IPv6 control connection uses EPRT.
  if (addr.af != AF_INET) {
    errno = EAFNOSUPPORT;
    return RR_FTP_SYSTEM_ERROR;
  }
  int port = 0;
  // Held in a local guard until the server has accepted the PORT command; on a refusal the guard
  // goes out of scope and LISTENER stays empty.
  socket_guard made(bind_listener(addr, port));
  if (!made.is_open())
    return RR_FTP_SYSTEM_ERROR;
  // Six numbers of up to three digits, five commas and the ending NUL need 24 bytes. The port goes
  // as its high and low byte: 5001 is sent as 19,137.
  char arg[32];
  std::snprintf(arg, sizeof arg, "%d,%d,%d,%d,%d,%d", addr.octets[0], addr.octets[1],
                addr.octets[2], addr.octets[3], port / 256, port % 256);
  std::string reply;
  retr_result err = ftp_command(ctl, "PORT", arg, reply);
  if (err == RR_FTP_OK && reply_class(reply) != '2')
    err = RR_FTP_PORT_REJECTED;
  if (err == RR_FTP_OK)
    listener = std::move(made);
  return err;
}

// Scans the reply for six numbers separated by commas, without relying on parentheses around them.
// ADDR is cleared at the start and, like PORT, filled only once all six have been read.
retr_result ftp_send_pasv(const ftp_control& ctl, net_addr& addr, int& port)
{
  addr = net_addr();
  std::string reply;
  retr_result err = ftp_command(ctl, "PASV", nullptr, reply);
  if (err != RR_FTP_OK)
    return err;
  if (reply_class(reply) != '2')
    return RR_FTP_NO_PASV;
  // Starts behind the three-digit code and its separator, so the code is not taken for the first
  // number.
  std::size_t i = 4;
  while (i < reply.size() && !c_isdigit(reply[i]))
    ++i;
  if (i >= reply.size())
    return RR_FTP_BAD_PASV;
  std::uint8_t numbers[6];
  for (int k = 0; k < 6; ++k) {
    std::size_t end = i;
    while (end < reply.size() && c_isdigit(reply[end]))
      ++end;
    // A field is read modulo 256, as it always was, and an empty one as 0:
    // 10^8 is a multiple of 256, so the last eight digits decide.
    unsigned value = 0;
    // A field of more than eight digits is read from its last eight, which keeps the value within
    // an unsigned; a field of 300 gives 300 % 256 = 44.
    std::from_chars(reply.data() + (end - i > 8 ? end - 8 : i), reply.data() + end, value);
    numbers[k] = static_cast<std::uint8_t>(value % 256);
    i = end;
    // A comma must follow each of the first five numbers; what comes after the sixth is not looked
    // at.
    if (k < 5) {
      if (i >= reply.size() || reply[i] != ',')
        return RR_FTP_BAD_PASV;
      ++i;
    }
  }
  addr.af = AF_INET;
  std::memcpy(addr.octets, numbers, 4);
  // The fifth number is the high byte: 19 and 137 give 19 * 256 + 137 = 5001.
  port = numbers[4] * 256 + numbers[5];
  return RR_FTP_OK;
}

retr_result ftp_send_rest(const ftp_control& ctl, std::int64_t offset)
{
  std::string reply;
  retr_result err = ftp_command(ctl, "REST", decimal_text(offset).c_str(), reply);
  if (err != RR_FTP_OK)
    return err;
  // Success is a 3xx reply here, not 2xx: the server has noted the offset and waits for the
  // transfer command it applies to.
  return reply_class(reply) == '3' ? RR_FTP_OK : RR_FTP_REST_FAILED;
}

retr_result ftp_send_retr(const ftp_control& ctl, const char* file, std::string& reply)
{
  retr_result err = ftp_command(ctl, "RETR", file, reply);
  if (err != RR_FTP_OK)
    return err;
  // A 1xx reply says the transfer is about to start. The reply that closes the transfer is not
  // read here and is still to come on the control connection.
  switch (reply_class(reply)) {
    case '1':
      return RR_FTP_OK;
    case '5':
      return RR_FTP_NO_SUCH_FILE;
    default:
      return RR_FTP_BAD_REPLY;
  }
}

retr_result ftp_send_list(const ftp_control& ctl, const char* arg, std::string& reply)
{
  std::string with_a = arg ? std::string("-a ") + arg : std::string("-a");
  // The second try passes ARG itself, so a null ARG gives a bare "LIST" and otherwise the same
  // path goes without "-a".
  const char* args[2] = {with_a.c_str(), arg};
  retr_result err = RR_FTP_BAD_REPLY;
  for (const char* a : args) {
    err = ftp_command(ctl, "LIST", a, reply);
    // Only a failed write ends the attempts at once; any other failure moves on to the next form,
    // and the result of the last one is returned.
    if (err == RR_WRITE_FAILED)
      return err;
    if (err == RR_FTP_OK) {
      char cls = reply_class(reply);
      if (cls == '1')
        return RR_FTP_OK;
      err = cls == '5' ? RR_FTP_NO_SUCH_FILE : RR_FTP_BAD_REPLY;
    }
  }
  return err;
}

retr_result ftp_send_cwd(const ftp_control& ctl, const char* dir)
{
  std::string reply;
  retr_result err = ftp_command(ctl, "CWD", dir, reply);
  if (err != RR_FTP_OK)
    return err;
  // A 5xx reply is read as a missing directory; any other class but 2, a temporary 4xx refusal
  // included, counts as a bad reply.
  switch (reply_class(reply)) {
    case '2':
      return RR_FTP_OK;
    case '5':
      return RR_FTP_NO_SUCH_FILE;
    default:
      return RR_FTP_BAD_REPLY;
  }
}

retr_result ftp_send_syst(const ftp_control& ctl, int& sys_type)
{
  std::string reply;
  retr_result err = ftp_command(ctl, "SYST", nullptr, reply);
  if (err != RR_FTP_OK)
    return err;
  if (reply_class(reply) == '5')
    return RR_FTP_SERVER_ERROR;
  struct system_row {
    const char* word;
    int type;
  };
  static constexpr system_row systems[] = {
      {"VMS", FTP_SYS_VMS},           {"UNIX", FTP_SYS_UNIX},   {"WINDOWS_NT", FTP_SYS_WINNT},
      {"WINDOWS2000", FTP_SYS_WINNT}, {"MACOS", FTP_SYS_MACOS}, {"OS/400", FTP_SYS_OS400},
  };
  // Takes the first word after the code: "215 UNIX Type: L8" gives "UNIX". Extra spaces before the
  // word are skipped.
  std::string_view rest(reply);
  std::size_t sp = rest.find(' ');
  std::string_view word;
  if (sp != std::string_view::npos) {
    rest.remove_prefix(sp);
    while (!rest.empty() && rest[0] == ' ')
      rest.remove_prefix(1);
    word = rest.substr(0, rest.find(' '));
  }
  // A word not in the table is still a success, with the type left at FTP_SYS_OTHER; the
  // comparison ignores case but needs the whole word.
  sys_type = FTP_SYS_OTHER;
  for (const system_row& row : systems)
    if (!word.empty() && ascii_iequals(word, row.word))
      sys_type = row.type;
  return RR_FTP_OK;
}

retr_result ftp_send_pwd(const ftp_control& ctl, std::string& dir)
{
  std::string reply;
  retr_result err = ftp_command(ctl, "PWD", nullptr, reply);
  if (err != RR_FTP_OK)
    return err;
  if (reply_class(reply) == '5')
    return RR_FTP_SERVER_ERROR;
  // The directory is the text between the first two quotes: 257 "/pub" is current gives /pub. When
  // the closing quote is missing, the rest of the line is taken.
  std::size_t open = reply.find('"');
  if (open == std::string::npos)
    return RR_FTP_SERVER_ERROR;
  std::size_t close = reply.find('"', open + 1);
  std::string piece =
      reply.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  // Splitting at quotes skips empty pieces, so «""» holds no directory.
  if (piece.empty())
    return RR_FTP_SERVER_ERROR;
  dir = std::move(piece);
  return RR_FTP_OK;
}

retr_result ftp_send_type(const ftp_control& ctl, char type)
{
  // The one-letter type needs an ending NUL, since ftp_command takes C strings.
  char arg[2] = {type, '\0'};
  std::string reply;
  retr_result err = ftp_command(ctl, "TYPE", arg, reply);
  if (err != RR_FTP_OK)
    return err;
  return reply_class(reply) == '2' ? RR_FTP_OK : RR_FTP_TYPE_REJECTED;
}

retr_result ftp_send_size(const ftp_control& ctl, const char* file, std::int64_t& size)
{
  std::string reply;
  retr_result err = ftp_command(ctl, "SIZE", file, reply);
  // Cleared ahead of the error check, so the caller never reads an old size after a failure.
  size = 0;
  if (err != RR_FTP_OK)
    return err;
  if (reply_class(reply) == '5')
    return RR_FTP_OK;
  std::size_t i = 4;
  while (i < reply.size() && c_isspace(reply[i]))
    ++i;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over by hand: "213
  // +1024" gives 1024.
  if (i < reply.size() && reply[i] == '+')
    ++i;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(reply.data() + i, reply.data() + reply.size(), value);
  (void)end;
  // Text that is no number, a value too large for 64 bits and a negative one all leave the size at
  // 0, and the call still succeeds.
  if (ec == std::errc() && value >= 0)
    size = value;
  return RR_FTP_OK;
}

// Walks the lines kept by ftp_read_reply and sets a flag for each name it knows, passing over the
// others. Only the first word is compared, so parameters after it do no harm; REST is the
// exception, as it counts only when followed by STREAM.
ftp_features ftp_parse_feat_lines(std::string_view lines)
{
  ftp_features features;
  features.answered = true;
  while (!lines.empty()) {
    std::size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    // A last line without "\n" takes all that remains, so the text shrinks on every pass and the
    // loop ends.
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    // Feature lines begin with a space; the first line is the reply's own.
    if (line.empty() || line[0] != ' ')
      continue;
    line = trim_space(line);
    std::string_view name = line.substr(0, line.find(' '));
    if (ascii_iequals(name, "EPSV"))
      features.epsv = true;
    else if (ascii_iequals(name, "EPRT"))
      features.eprt = true;
    else if (ascii_iequals(name, "MLST"))
      features.mlsd = true;
    else if (ascii_iequals(name, "MDTM"))
      features.mdtm = true;
    else if (ascii_iequals(name, "SIZE"))
      features.size = true;
    else if (ascii_iequals(name, "UTF8"))
      features.utf8 = true;
    else if (ascii_iequals(name, "REST") && ascii_iequals(trim_space(line.substr(4)), "STREAM"))
      features.rest_stream = true;
  }
  return features;
}

retr_result ftp_send_feat(const ftp_control& ctl, ftp_features& features)
{
  features = ftp_features();
  std::string reply, lines;
  retr_result err = ftp_command(ctl, "FEAT", nullptr, reply, &lines);
  // A refused FEAT returns RR_FTP_OK with all features false; callers tell it from an empty list
  // by the answered member.
  if (err != RR_FTP_OK || reply_class(reply) != '2')
    return err;
  features = ftp_parse_feat_lines(lines);
  return RR_FTP_OK;
}

retr_result ftp_send_opts_utf8(const ftp_control& ctl)
{
  std::string reply;
  // The class of the answer is not looked at, so a refusal also gives RR_FTP_OK; only a failed
  // write or read is reported.
  return ftp_command(ctl, "OPTS", "UTF8 ON", reply);
}

// Accepts "(|||5001|)" and gives 5001. PORT is 0 unless every check passes.
retr_result ftp_parse_epsv_reply(std::string_view reply, int& port)
{
  port = 0;
  // «(|||port|)», where "|" stands for any printable delimiter.
  std::size_t open = reply.find('(');
  // Makes sure the four characters after the parenthesis exist before they are read.
  if (open == std::string_view::npos || open + 4 >= reply.size())
    return RR_FTP_BAD_PASV;
  char d = reply[open + 1];
  // The delimiter must be printable, no space and the same in all three places. A digit is refused
  // because it could not be told from the port that follows.
  if (d < 33 || d > 126 || c_isdigit(d) || reply[open + 2] != d || reply[open + 3] != d)
    return RR_FTP_BAD_PASV;
  std::size_t i = open + 4;
  const std::size_t start = i;
  // Stops after six digits, which keeps the value within an int. A longer number then has a digit
  // where the delimiter must stand and is refused below.
  while (i < reply.size() && c_isdigit(reply[i]) && i - start < 6)
    ++i;
  int value = 0;
  if (i == start ||
      std::from_chars(reply.data() + start, reply.data() + i, value).ec != std::errc() ||
      value < 1 || value > 65535 || i + 1 >= reply.size() || reply[i] != d || reply[i + 1] != ')')
    return RR_FTP_BAD_PASV;
  port = value;
  return RR_FTP_OK;
}

retr_result ftp_send_epsv(const ftp_control& ctl, int& port)
{
  port = 0;
  std::string reply;
  retr_result err = ftp_command(ctl, "EPSV", nullptr, reply);
  if (err != RR_FTP_OK)
    return err;
  if (reply_class(reply) != '2')
    return RR_FTP_NO_PASV;
  // Skips the code; the reply has at least four characters, so this cannot run past its end.
  return ftp_parse_epsv_reply(std::string_view(reply).substr(3), port);
}

retr_result ftp_send_eprt(const ftp_control& ctl, int af, const char* address, int port)
{
  // The address family is written as 1 for IPv4 and 2 for IPv6, the numbers EPRT uses rather than
  // the system's own AF_ values.
  std::string arg = text_printf("|%d|%s|%d|", af == AF_INET6 ? 2 : 1, address, port);
  std::string reply;
  retr_result err = ftp_command(ctl, "EPRT", arg.c_str(), reply);
  if (err == RR_FTP_OK && reply_class(reply) != '2')
    err = RR_FTP_PORT_REJECTED;
  return err;
}

// Checks the shape of the whole text first, then the range of the fields, and only then converts.
// A fraction is checked for digits but dropped, so "….999" does not round up.
std::time_t ftp_parse_time_value(std::string_view text)
{
  if (text.size() < 14)
    return -1;
  for (int i = 0; i < 14; ++i)
    if (!c_isdigit(text[i]))
      return -1;
  // Fractions of a second may follow; anything else may not.
  if (text.size() > 14) {
    if (text[14] != '.')
      return -1;
    for (std::size_t i = 15; i < text.size(); ++i)
      if (!c_isdigit(text[i]))
        return -1;
  }
  // Every field was checked to be digits above, so each read takes all of it.
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    (void)std::from_chars(text.data() + at, text.data() + at + len, v);
    return v;
  };
  struct tm t = {};
  // struct tm counts years from 1900 and months from 0: year 2000 is stored as 100 and month 03 as
  // 2.
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(4, 2) - 1;
  t.tm_mday = num(6, 2);
  t.tm_hour = num(8, 2);
  t.tm_min = num(10, 2);
  t.tm_sec = num(12, 2);
  // Second 60 is let through for leap seconds. The hour, minute and second need no lower bound,
  // since digits alone cannot give a negative number.
  if (t.tm_year < 0 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 ||
      t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return -1;
  // -1 already means "no time"; a file dated before 1970 would make it
  // ambiguous and reach the time-stamping as a negative time, so such a
  // date counts as none.
  const std::time_t when = timegm(&t);
  return when < 0 ? -1 : when;
}

retr_result ftp_send_mdtm(const ftp_control& ctl, const char* file, std::time_t& when)
{
  // Set before the command, so every failure leaves "no time". A 2xx reply whose text is not a
  // time also gives -1, but together with RR_FTP_OK.
  when = -1;
  std::string reply;
  retr_result err = ftp_command(ctl, "MDTM", file, reply);
  if (err != RR_FTP_OK)
    return err;
  if (reply_class(reply) != '2')
    return RR_FTP_NO_SUCH_FILE;
  when = ftp_parse_time_value(trim_space(std::string_view(reply).substr(3)));
  return RR_FTP_OK;
}

retr_result ftp_send_mlsd(const ftp_control& ctl, const char* arg, std::string& reply)
{
  retr_result err = ftp_command(ctl, "MLSD", arg, reply);
  if (err != RR_FTP_OK)
    return err;
  if (reply_class(reply) == '1')
    return RR_FTP_OK;
  // Only 550 speaks of the path itself; other codes may mean that the command is not supported, so
  // they get a different result.
  return reply.compare(0, 3, "550") == 0 ? RR_FTP_NO_SUCH_FILE : RR_FTP_SERVER_ERROR;
}

char ftp_type_from_params(const char* params)
{
  // The prefix match comes first, so index 5 is at worst the ending NUL: "type=a" gives 'A', while
  // "type=" falls through to 'I'.
  if (params && ascii_istarts_with(params, "type=") && params[5] != '\0')
    return c_toupper(params[5]);
  return 'I';
}

}  // namespace drav
