#include "ftp/ftp-transaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "log/rate.h"
#include "log/report.h"
#include "net/conn-cache.h"
#include "net/connect.h"
#include "net/host.h"
#include "net/transfer.h"
#include "retrieve/local-file.h"
#include "retrieve/registry.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "retrieve/tries.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/credentials.h"
#include "support/files.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {

namespace {

// The three-digit code a reply starts with; 0 when it has none.
int reply_code(const std::string& reply)
{
  if (reply.size() < 3 || !std::isdigit(static_cast<unsigned char>(reply[0])) ||
      !std::isdigit(static_cast<unsigned char>(reply[1])) ||
      !std::isdigit(static_cast<unsigned char>(reply[2])))
    return 0;
  return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

// Command echoes shown instead of the raw dialogue when `serverresponse` is
// off.
void quiet_echo(const ftp_conn& conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void quiet_echo(const ftp_conn& conn, const char* format, ...)
{
  if (conn.run.set.serverresponse)
    return;
  va_list ap;
  va_start(ap, format);
  std::string text = text_vprintf(format, ap);
  va_end(ap);
  log_puts(LOGL_VERBOSE, text.c_str());
}

// The connections of one transaction. The data connection and the listener
// of active mode end with it; the control connection is the record's, and
// ends with the transaction only when it was opened for it alone.
struct transaction_sockets {
  ftp_conn& conn;
  connection data;
  socket_guard listener;
  bool control_is_ours = false;  // opened here without KEEP_CONTROL

  explicit transaction_sockets(ftp_conn& c) : conn(c) {}
  transaction_sockets(const transaction_sockets&) = delete;
  transaction_sockets& operator=(const transaction_sockets&) = delete;
  ~transaction_sockets()
  {
    close_data();
    if (control_is_ours)
      conn.control.close();
  }
  ftp_control control() const { return control_of(conn); }
  int control_fd() const { return conn.control.fd(); }
  void close_control() { conn.control.close(); }
  void close_data()
  {
    data.close();
    listener.reset();
  }
  void close_all()
  {
    close_data();
    close_control();
  }
};

// The rows of the failure table shared by every command: a lost or odd
// reply and a failed write close everything. Returns ERR.
retr_result common_failure(transaction_sockets& s, retr_result err)
{
  log_puts(LOGL_VERBOSE, "\n");
  if (err == RR_WRITE_FAILED)
    log_puts(LOGL_NORMAL, _("Write failed, closing control connection.\n"));
  else
    log_puts(LOGL_NORMAL, _("Error in server response, closing control connection.\n"));
  s.close_all();
  return err;
}

bool is_common_failure(int err)
{
  return err == RR_FTP_BAD_REPLY || err == RR_WRITE_FAILED;
}

void failure_line(const char* message)
{
  log_puts(LOGL_VERBOSE, "\n");
  log_puts(LOGL_NORMAL, message);
}

// The byte count announced in a 150 reply: «(1234 bytes)».
std::int64_t expected_bytes_of(const char* line)
{
  for (const char* p = std::strchr(line, '('); p; p = std::strchr(p, '(')) {
    ++p;
    leading_integer n = read_leading_integer(p);
    if (n.used == 0)
      continue;
    const char* q = p + n.used;
    while (c_isspace(*q))
      ++q;
    if (ascii_istarts_with(q, "byte"))
      return n.overflow ? 0 : n.value;
    p += n.used;
  }
  return 0;
}

// Without USERS (a server of another origin than the URL the user gave)
// the user's own name and password stay home: the login is anonymous unless
// the URL or the credentials file names the server.
void fill_credentials(const options& set, netrc_file& netrc, const parsed_url& url, bool users,
                      std::string& user, std::string& password)
{
  std::optional<std::string> u = url.user;
  std::optional<std::string> p = url.passwd;
  if (!u || !p)
    netrc.lookup(set, url.host, u, p, true);
  if (!u)
    u = users && set.ftpuser ? set.ftpuser
        : users && set.user  ? set.user
                             : std::optional<std::string>("anonymous");
  if (!p)
    p = users && set.ftppassword ? set.ftppassword
        : users && set.password  ? set.password
                                 : std::optional<std::string>(set.ftpanonpassword.value_or(""));
  user = std::move(*u);
  password = std::move(*p);
}

// Connects and logs in. RR_FTP_OK when logged in.
retr_result connect_and_login(parsed_url& url, ftp_conn& conn, transaction_sockets& s,
                              const std::string& user, const std::string& password)
{
  const char* host = conn.proxy_url ? conn.proxy_url->host.c_str() : url.host.c_str();
  int port = conn.proxy_url ? conn.proxy_url->port : url.port;
  std::string logname = conn.proxy_url ? user + "@" + url.host : user;
  if (!conn.place) {
    bool came_back = false;
    conn.place = conn.run.net.kept.admit({"ftp", host, port, ""}, false, came_back);
  }
  int fd = connect_to_host_name(conn.run.net, host, port);
  if (fd == CONNECT_NO_HOST)
    return RR_HOST_NOT_FOUND;
  if (fd < 0)
    return connect_error_retryable(errno, conn.run.set.retryconnrefused) ? RR_CONN_ERROR
                                                                         : RR_CONN_IMPOSSIBLE;
  connection control(fd);
  control.peer().scheme = "ftp";
  control.peer().host = host;
  control.peer().port = port;
  conn.control = std::move(control);
  s.control_is_ours = !(conn.cmd & KEEP_CONTROL);

  log_printf(LOGL_VERBOSE, _("Logging in as %s ... "), escape_unprintable(user).c_str());
  if (s.conn.run.set.serverresponse)
    log_puts(LOGL_ALWAYS, "\n");
  std::string refusal;
  retr_result err = ftp_login(s.control(), logname.c_str(), password.c_str(), &refusal);
  if (err != RR_FTP_OK && conn.spare_session && ftp_reply_says_full(refusal)) {
    // The walk goes on with the sessions it has; the caller says so.
    log_puts(LOGL_VERBOSE, "\n");
    conn.refused_full = true;
    s.close_control();
    return err;
  }
  switch (err) {
    case RR_FTP_OK:
      quiet_echo(conn, "%s", _("Logged in!\n"));
      return RR_FTP_OK;
    case RR_FTP_SERVER_ERROR:
      failure_line(_("Error in server greeting.\n"));
      break;
    case RR_FTP_LOGIN_REFUSED:
      failure_line(_("The server refuses login.\n"));
      break;
    case RR_FTP_LOGIN_INCORRECT:
      failure_line(_("Login incorrect.\n"));
      break;
    default:
      return common_failure(s, err);
  }
  s.close_control();
  return err;
}

// Rewrites «DISK$USER:[ANON.PUB]» into «/ANON/PUB».
void vms_dir_to_unix(std::string& dir)
{
  std::size_t open = dir.find('[');
  std::size_t close = open == std::string::npos ? open : dir.find(']', open + 1);
  if (close == std::string::npos) {
    debug_printf("Initial VMS directory not in the form [...]!\n");
    return;
  }
  debug_printf("Preprocessing the initial VMS directory\n");
  debug_printf("  old = '%s'\n", dir.c_str());
  // Built piecewise: GCC 12 misreads "/" + substr as an overlapping copy.
  std::string unix_form;
  unix_form.reserve(close - open);
  unix_form.push_back('/');
  unix_form.append(dir, open + 1, close - open - 1);
  for (char& c : unix_form)
    if (c == '.')
      c = '/';
  dir = std::move(unix_form);
  debug_printf("  new = '%s'\n\n", dir.c_str());
}

// Asks the system type and the initial directory, and sets the transfer type.
retr_result learn_server(parsed_url& url, ftp_conn& conn, transaction_sockets& s)
{
  // Once per login: what the server offers decides the data connection,
  // the listing command and MDTM for every transfer that follows.
  quiet_echo(conn, "==> FEAT ... ");
  retr_result err = ftp_send_feat(s.control(), conn.features);
  if (is_common_failure(err))
    return common_failure(s, err);
  quiet_echo(conn, "%s", conn.features.answered ? "done.    " : "none.    ");
  conn.epsv_refused = false;
  conn.eprt_refused = false;
  if (conn.features.utf8) {
    quiet_echo(conn, "==> OPTS UTF8 ON ... ");
    err = ftp_send_opts_utf8(s.control());
    if (is_common_failure(err))
      return common_failure(s, err);
    quiet_echo(conn, "done.    ");
  }

  quiet_echo(conn, "==> SYST ... ");
  err = ftp_send_syst(s.control(), conn.sys_type);
  if (is_common_failure(err))
    return common_failure(s, err);
  if (err == RR_FTP_SERVER_ERROR) {
    log_puts(LOGL_VERBOSE, "\n");
    log_puts(LOGL_NORMAL, _("Server error, can't determine system type.\n"));
  } else {
    quiet_echo(conn, "done.    ");
  }

  quiet_echo(conn, "==> PWD ... ");
  std::string dir;
  err = ftp_send_pwd(s.control(), dir);
  if (is_common_failure(err))
    return common_failure(s, err);
  if (err == RR_FTP_SERVER_ERROR)
    dir.assign(1, '/');  // not = "/": GCC 12 warns of an overlap that cannot happen
  if (conn.sys_type == FTP_SYS_VMS)
    vms_dir_to_unix(dir);
  conn.initial_dir = dir;
  quiet_echo(conn, "done.\n");

  char type = ftp_type_from_params(url.params ? url.params->c_str() : nullptr);
  quiet_echo(conn, "==> TYPE %c ... ", type);
  err = ftp_send_type(s.control(), type);
  if (is_common_failure(err))
    return common_failure(s, err);
  if (err == RR_FTP_TYPE_REJECTED) {
    log_puts(LOGL_VERBOSE, "\n");
    log_printf(LOGL_NORMAL, _("Unknown type `%c', closing control connection.\n"), type);
    s.close_control();
    return err;
  }
  quiet_echo(conn, "done.  ");
  return RR_FTP_OK;
}

// The directory to send with CWD for the URL's directory D.
std::string cwd_argument(const ftp_conn& conn, std::string d)
{
  bool drive_form =
      conn.sys_type != FTP_SYS_UNIX && d.size() >= 2 && c_isalpha(d[0]) && d[1] == ':';
  if (d[0] != '/' && !drive_form && conn.sys_type != FTP_SYS_OS400) {
    std::string pwd = conn.initial_dir.value_or("/");
    while (!pwd.empty() && pwd.back() == '/')
      pwd.pop_back();
    std::string absolute = pwd + "/" + d;
    debug_printf("Prepended initial PWD to relative path:\n");
    debug_printf("   pwd: '%s'\n   old: '%s'\n  new: '%s'\n", pwd.c_str(), d.c_str(),
                 absolute.c_str());
    d = std::move(absolute);
  }
  // A drive-letter directory stays as it is: it names the place already.
  if (conn.sys_type == FTP_SYS_VMS && d[0] == '/') {
    std::string vms = d;
    vms[0] = '[';
    for (std::size_t i = 1; i < vms.size(); ++i)
      if (vms[i] == '/')
        vms[i] = '.';
    vms += ']';
    debug_printf("Changed file name to VMS syntax:\n");
    debug_printf("  Unix: '%s'\n  VMS: '%s'\n", d.c_str(), vms.c_str());
    d = std::move(vms);
  }
  return d;
}

// Changes to the URL's directory, when the connection is not already there.
retr_result change_directory(parsed_url& url, ftp_conn& conn, transaction_sockets& s)
{
  if (!(conn.cmd & DO_CWD)) {
    quiet_echo(conn, "%s", _("==> CWD not required.\n"));
    return RR_FTP_OK;
  }
  if (url.dir.empty()) {
    quiet_echo(conn, "%s", _("==> CWD not needed.\n"));
    return RR_FTP_OK;
  }
  debug_printf("changing working directory\n");
  std::string d = cwd_argument(conn, url.dir);
  quiet_echo(conn, "==> CWD %s ... ", escape_unprintable(d).c_str());
  retr_result err = ftp_send_cwd(s.control(), d.c_str());
  if (is_common_failure(err))
    return common_failure(s, err);
  if (err == RR_FTP_NO_SUCH_FILE) {
    log_puts(LOGL_VERBOSE, "\n");
    log_printf(LOGL_NORMAL, _("No such directory `%s'.\n\n"), escape_unprintable(url.dir).c_str());
    s.close_control();
    return err;
  }
  quiet_echo(conn, "done.\n");
  return RR_FTP_OK;
}

// Whether the control connection runs over IPv6, where only the extended
// commands can name the data connection.
bool control_is_ipv6(const connection& ctl)
{
  net_addr local;
  return socket_side_address(ctl.fd(), local, SIDE_LOCAL) && local.af == AF_INET6;
}

// The passive data connection: EPSV, else PASV. It always goes to the host
// the control connection talks to: a reply naming another host would let
// the server aim our connection anywhere. A server that answered FEAT
// without EPSV is asked PASV at once (over IPv4); one that refuses EPSV is
// not asked again on this control connection.
retr_result open_passive(ftp_conn& conn, transaction_sockets& s, bool& fall_back)
{
  const bool ipv6 = control_is_ipv6(conn.control);
  int port = 0;
  bool have_port = false;
  std::optional<net_addr> named;
  if (!conn.epsv_refused && (ipv6 || !conn.features.answered || conn.features.epsv)) {
    quiet_echo(conn, "==> EPSV ... ");
    retr_result err = ftp_send_epsv(s.control(), port);
    if (is_common_failure(err))
      return common_failure(s, err);
    if (err == RR_FTP_OK) {
      have_port = true;
    } else {
      quiet_echo(conn, "%s",
                 err == RR_FTP_BAD_PASV ? _("cannot parse the reply.\n") : _("refused.\n"));
      conn.epsv_refused = true;
    }
  }
  if (!have_port) {
    quiet_echo(conn, "==> PASV ... ");
    named.emplace();
    retr_result err = ftp_send_pasv(s.control(), *named, port);
    if (is_common_failure(err))
      return common_failure(s, err);
    if (err == RR_FTP_BAD_PASV || err == RR_FTP_NO_PASV) {
      failure_line(err == RR_FTP_BAD_PASV ? _("Cannot parse PASV response.\n")
                                          : _("Cannot initiate PASV transfer.\n"));
      fall_back = true;
      return RR_FTP_OK;
    }
  }
  net_addr peer;
  if (!socket_side_address(s.control_fd(), peer, SIDE_PEER)) {
    int saved = errno;
    s.close_control();
    log_printf(LOGL_VERBOSE, "getpeername: %s\n", std::strerror(saved));
    return RR_CONN_ERROR;
  }
  if (named && !(peer == *named))
    debug_printf("PASV reply names %s; connecting to the server's address %s instead\n",
                 format_addr(*named).c_str(), format_addr(peer).c_str());
  debug_printf("trying to connect to %s port %d\n", format_addr(peer).c_str(), port);
  s.data = connection(connect_to_address(conn.run.net, peer, port, nullptr));
  if (!s.data.is_open()) {
    int saved = errno;
    s.close_control();
    log_printf(LOGL_VERBOSE, _("couldn't connect to %s port %d: %s\n"), format_addr(peer).c_str(),
               port, std::strerror(saved));
    return connect_error_retryable(saved, conn.run.set.retryconnrefused) ? RR_CONN_ERROR
                                                                         : RR_CONN_IMPOSSIBLE;
  }
  quiet_echo(conn, "done.    ");
  return RR_FTP_OK;
}

// A listener announced with EPRT, else (over IPv4) with PORT.
retr_result open_active(ftp_conn& conn, transaction_sockets& s)
{
  const bool ipv6 = control_is_ipv6(conn.control);
  if (!conn.eprt_refused) {
    quiet_echo(conn, "==> EPRT ... ");
    net_addr local;
    int port = 0;
    s.listener.reset(listen_beside(s.control_fd(), local, port));
    if (!s.listener.is_open()) {
      log_puts(LOGL_VERBOSE, "\n");
      log_printf(LOGL_NORMAL, _("Bind error (%s).\n"), std::strerror(errno));
      return RR_FTP_SYSTEM_ERROR;
    }
    // The zone of a link-local address means nothing to the server.
    std::string text = format_addr(local);
    text.resize(std::min(text.size(), text.find('%')));
    retr_result err = ftp_send_eprt(s.control(), local.af, text.c_str(), port);
    if (is_common_failure(err))
      return common_failure(s, err);
    if (err == RR_FTP_OK) {
      quiet_echo(conn, "done.    ");
      return RR_FTP_OK;
    }
    s.listener.reset();
    conn.eprt_refused = true;
    if (ipv6) {
      failure_line(_("Invalid EPRT.\n"));
      s.close_all();
      return RR_FTP_PORT_REJECTED;
    }
    quiet_echo(conn, "%s", _("refused.\n"));
  }
  quiet_echo(conn, "==> PORT ... ");
  retr_result err = ftp_send_port(s.control(), s.listener);
  if (is_common_failure(err))
    return common_failure(s, err);
  if (err == RR_FTP_SYSTEM_ERROR) {
    log_puts(LOGL_VERBOSE, "\n");
    log_printf(LOGL_NORMAL, _("Bind error (%s).\n"), std::strerror(errno));
    return err;
  }
  if (err == RR_FTP_PORT_REJECTED) {
    failure_line(_("Invalid PORT.\n"));
    s.close_all();
    return err;
  }
  quiet_echo(conn, "done.    ");
  return RR_FTP_OK;
}

// REST, then RETR or LIST. EXPECTED receives the byte count
// the server announced.
retr_result request_data(parsed_url& url, ftp_conn& conn, transaction_sockets& s,
                         std::int64_t restart, bool& rest_failed, std::int64_t& expected)
{
  if (restart && (conn.cmd & DO_RETR)) {
    quiet_echo(conn, "==> REST %s ... ", decimal_text(restart).c_str());
    retr_result err = ftp_send_rest(s.control(), restart);
    if (is_common_failure(err))
      return common_failure(s, err);
    if (err == RR_FTP_REST_FAILED) {
      log_puts(LOGL_VERBOSE, _("\nREST failed, starting from scratch.\n"));
      rest_failed = true;
    } else {
      quiet_echo(conn, "done.    ");
    }
  }
  if (conn.cmd & DO_RETR) {
    if (s.conn.run.set.spider) {
      s.close_all();
      return RR_TRANSFER_DONE;
    }
    if (s.conn.run.set.verbose > 0 && !s.conn.run.set.serverresponse) {
      if (restart)
        log_puts(LOGL_VERBOSE, "\n");
      log_printf(LOGL_VERBOSE, "==> RETR %s ... ", escape_unprintable(url.file).c_str());
    }
    std::string reply;
    retr_result err = ftp_send_retr(s.control(), url.file.c_str(), reply);
    conn.last_reply = reply_code(reply);
    if (is_common_failure(err))
      return common_failure(s, err);
    if (err == RR_FTP_NO_SUCH_FILE) {
      log_puts(LOGL_VERBOSE, "\n");
      log_printf(LOGL_NORMAL, _("No such file `%s'.\n\n"), escape_unprintable(url.file).c_str());
      s.close_data();
      return err;
    }
    quiet_echo(conn, "done.\n");
    expected = expected_bytes_of(reply.c_str());
  }
  if (conn.cmd & DO_LIST) {
    std::string reply;
    retr_result err = RR_FTP_SERVER_ERROR;
    conn.listing_mlsd = false;
    if (conn.features.mlsd) {
      quiet_echo(conn, "==> MLSD ... ");
      err = ftp_send_mlsd(s.control(), nullptr, reply);
      if (is_common_failure(err))
        return common_failure(s, err);
      if (err == RR_FTP_OK) {
        conn.listing_mlsd = true;
      } else if (err == RR_FTP_SERVER_ERROR) {
        // Offered but refused: LIST on the same data connection, and no
        // MLSD again on this control connection.
        quiet_echo(conn, "%s", _("refused.\n"));
        conn.features.mlsd = false;
      }
    }
    if (err == RR_FTP_SERVER_ERROR) {
      quiet_echo(conn, "==> LIST ... ");
      err = ftp_send_list(s.control(), nullptr, reply);
    }
    if (is_common_failure(err))
      return common_failure(s, err);
    if (err == RR_FTP_NO_SUCH_FILE) {
      log_puts(LOGL_VERBOSE, "\n");
      log_printf(LOGL_NORMAL, _("No such file or directory `%s'.\n\n"), ".");
      s.close_data();
      return err;
    }
    quiet_echo(conn, "done.\n");
    expected = expected_bytes_of(reply.c_str());
  }
  return RR_FTP_OK;
}

// The local file for the data, or null with the result in ERR.
FILE* open_local_file(ftp_conn& conn, transaction_sockets& s, std::int64_t restart,
                      retr_result& err)
{
  if (conn.run.document && !(conn.cmd & DO_LIST))
    return conn.run.document;
  // A file that an earlier try of this loop created is ours to start again,
  // not someone else's that sprang into existence.
  retr_result why = RR_OK;
  bool created = false;
  FILE* fp = open_body_file(conn.run.set, conn.target, restart != 0, conn.target_created, why,
                            &created, &conn.part_name);
  if (created)
    conn.target_created = true;
  if (!fp) {
    s.close_all();
    err = why;
  }
  return fp;
}

// "Length: ..." for LENGTH (or the unauthoritative EXPECTED).
void log_length(std::int64_t length, std::int64_t restart, std::int64_t& expected)
{
  std::int64_t shown = length ? length : expected;
  if (!shown)
    return;
  log_length_line(shown, restart > 0 ? shown - restart : -1, "", nullptr,
                  length ? "\n" : _(" (unauthoritative)\n"));
  if (length)
    expected = length;
}

void echo_listing(const std::string& target)
{
  file_ptr f(std::fopen(target.c_str(), "r"));
  if (!f) {
    log_printf(LOGL_ALWAYS, "%s: %s\n", target.c_str(), std::strerror(errno));
    return;
  }
  // The parser skips a line past the bound; its echo shows the part kept.
  std::string line;
  bool too_long = false;
  while (read_bounded_line(f.get(), LISTING_LINE_MAX, line, too_long)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    log_printf(LOGL_ALWAYS, "%s\n", escape_unprintable(line).c_str());
  }
}

// Copies the data connection into FP and reads the final reply.
retr_result transfer_data(ftp_conn& conn, transaction_sockets& s, FILE* fp, std::int64_t& length,
                          std::int64_t restart, bool rest_failed, std::int64_t expected)
{
  length = restart;
  std::int64_t bytes_read = 0;
  int flags = rest_failed && restart ? BODY_SKIP_OFFSET : 0;
  int res = read_body(conn.run.set, conn.run.body, s.data, fp,
                      expected > restart ? expected - restart : 0, restart, &bytes_read, &length,
                      &conn.transfer_secs, flags);
  conn.bytes_read = bytes_read;
  std::string when = clock_text(std::time(nullptr));
  std::string rate = rate_text(bytes_read, conn.transfer_secs);
  conn.run.totals.seconds += conn.transfer_secs;
  s.listener.reset();
  if (fp != conn.run.document && std::fclose(fp) != 0 && res == 0)
    res = -2;

  if (res == -2) {
    log_printf(LOGL_NORMAL, _("%s: %s, closing control connection.\n"), conn.target.c_str(),
               std::strerror(errno));
    s.close_all();
    return RR_FILE_WRITE_ERROR;
  }
  bool read_error = res == -1;
  if (read_error) {
    log_printf(LOGL_NORMAL, _("%s (%s) - Data connection: %s; "), when.c_str(), rate.c_str(),
               sock_errstr(s.data));
    if (s.conn.run.set.serverresponse)
      log_puts(LOGL_ALWAYS, "\n");
  }
  s.data.close();

  std::string reply;
  int replied = ftp_read_reply(s.control(), reply);
  conn.last_reply = reply_code(reply);
  if (replied != RR_FTP_OK) {
    if (!read_error)
      log_printf(LOGL_NORMAL, "%s (%s) - ", when.c_str(), rate.c_str());
    log_puts(LOGL_NORMAL, _("Control connection closed.\n"));
    s.close_control();
    return RR_FTP_TRANSFER_INTERRUPTED;
  }
  if (reply[0] != '2') {
    if (!read_error)
      log_printf(LOGL_NORMAL, "%s (%s) - ", when.c_str(), rate.c_str());
    log_puts(LOGL_NORMAL, _("Data transfer aborted.\n"));
    return RR_FTP_TRANSFER_INTERRUPTED;
  }
  if (read_error)
    return RR_FTP_TRANSFER_INTERRUPTED;
  if (!(conn.cmd & KEEP_CONTROL))
    s.close_control();
  if (s.conn.run.set.serverresponse && (conn.cmd & DO_LIST))
    echo_listing(conn.target);
  return RR_TRANSFER_DONE;
}

}  // namespace

retr_result ftp_transaction(parsed_url& url, std::int64_t& length, std::int64_t restart,
                            ftp_conn& conn)
{
  std::int64_t expected = 0;
  conn.transfer_secs = 0;
  conn.remote_time = -1;
  std::string user, password;
  fill_credentials(conn.run.set, conn.run.netrc, url, conn.users_credentials, user, password);

  transaction_sockets s(conn);
  retr_result err;
  if (conn.cmd & DO_LOGIN) {
    err = connect_and_login(url, conn, s, user, password);
    std::fill(password.begin(), password.end(), '\0');
    if (err != RR_FTP_OK)
      return err;
    err = learn_server(url, conn, s);
    if (err != RR_FTP_OK)
      return err;
  }

  err = change_directory(url, conn, s);
  if (err != RR_FTP_OK)
    return err;

  // The size a SIZE reply gave: in binary mode the exact length of the file.
  std::int64_t sized = 0;
  if ((conn.cmd & DO_RETR) && length == 0) {
    if (conn.run.set.verbose > 0 && !conn.run.set.serverresponse)
      log_printf(LOGL_VERBOSE, "==> SIZE %s ... ", escape_unprintable(url.file).c_str());
    err = ftp_send_size(s.control(), url.file.c_str(), length);
    if (is_common_failure(err))
      return common_failure(s, err);
    if (length)
      quiet_echo(conn, "%s\n", decimal_text(length).c_str());
    else
      quiet_echo(conn, "done.\n");
    sized = length;
  }
  // A single file takes its time from MDTM, to the second; a file of a
  // listing has the listing's.
  if ((conn.cmd & DO_RETR) && (conn.status & STATE_SINGLE_FILE) && conn.features.mdtm &&
      !conn.run.set.spider && !url.file.empty()) {
    quiet_echo(conn, "==> MDTM %s ... ", escape_unprintable(url.file).c_str());
    err = ftp_send_mdtm(s.control(), url.file.c_str(), conn.remote_time);
    if (is_common_failure(err))
      return common_failure(s, err);
    quiet_echo(conn, "%s", conn.remote_time != -1 ? "done.\n" : _("no time.\n"));
  }

  if (!(conn.cmd & (DO_RETR | DO_LIST)))
    return RR_TRANSFER_DONE;

  bool active = !conn.run.set.passiveftp;
  if (conn.run.set.passiveftp) {
    err = open_passive(conn, s, active);
    if (err != RR_FTP_OK)
      return err;
  }
  if (active) {
    err = open_active(conn, s);
    if (err != RR_FTP_OK)
      return err;
  }

  bool rest_failed = false;
  err = request_data(url, conn, s, restart, rest_failed, expected);
  if (err != RR_FTP_OK)
    return err;

  bool retrieving = (conn.cmd & DO_RETR) && !conn.run.set.spider;
  if ((retrieving || (conn.cmd & DO_LIST)) && length && restart && expected &&
      expected == length - restart) {
    debug_printf("Lying FTP server found, adjusting.\n");
    expected = length;
  }

  if (s.listener.is_open()) {
    s.data = connection(accept_peer(s.listener.fd, conn.run.set.connecttimeout));
    if (!s.data.is_open()) {
      int saved = errno;
      log_printf(LOGL_NORMAL, "accept: %s\n", std::strerror(saved));
      // The server's reply to the failed transfer would come out of step:
      // start again on a fresh control connection.
      s.close_all();
      return RR_CONN_ERROR;
    }
  }

  FILE* fp = open_local_file(conn, s, restart, err);
  if (!fp)
    return err;
  log_length(length, restart, expected);
  err = transfer_data(conn, s, fp, length, restart, rest_failed, expected);
  // A server may end a cut data connection with a success reply: a binary
  // file shorter than its SIZE is cut, never complete. (Text mode changes
  // line ends, and with them the length.)
  bool binary = ftp_type_from_params(url.params ? url.params->c_str() : nullptr) == 'I';
  if (err == RR_TRANSFER_DONE && (conn.cmd & DO_RETR) && binary && sized > 0 && length < sized) {
    log_printf(LOGL_NORMAL, _("Data connection closed at byte %s of %s. "),
               decimal_text(length).c_str(), decimal_text(sized).c_str());
    return RR_FTP_TRANSFER_INTERRUPTED;
  }
  return err;
}

std::string ftp_local_name(const parsed_url& url, const ftp_conn& conn)
{
  if (conn.naming_url && url.path == conn.named_path)
    return url_local_name(conn.run.set, *conn.naming_url);
  return url_local_name(conn.run.set, url);
}

namespace {

std::string listing_name(const parsed_url& url, const ftp_conn& conn)
{
  return path_beside(ftp_local_name(url, conn), ".listing");
}

// The report of a file saved by ftp_loop_internal.
void report_saved(parsed_url& url, ftp_conn& conn, const std::string& local_file,
                  std::int64_t length, std::int64_t restart, int try_number)
{
  std::string rate;
  if (!conn.run.set.spider)
    rate = rate_text(length - restart, conn.transfer_secs);
  conn.run.registry.download_kind(DK_NORMAL, local_file);
  if (conn.status & STATE_SINGLE_FILE)
    ftp_close_control(conn);
  std::string when = clock_text(std::time(nullptr));
  if (!conn.run.set.spider)
    log_printf(LOGL_VERBOSE, _("%s (%s) - `%s' saved [%s]\n\n"), when.c_str(), rate.c_str(),
               local_file.c_str(), decimal_text(length).c_str());
  if (conn.run.set.verbose <= 0 && !conn.run.set.quiet) {
    std::string shown = url_render(url, URL_MASK_PASSWORD);
    log_printf(LOGL_BRIEF, _("%s URL: %s [%s] -> \"%s\" [%d]\n"), when.c_str(),
               escape_unprintable(shown).c_str(), decimal_text(length).c_str(), local_file.c_str(),
               try_number);
  }
  if (conn.cmd & DO_LIST) {
    if (!conn.run.set.removelisting)
      count_download(conn.run.totals, length);
    return;
  }
  if (conn.run.set.spider)
    return;
  count_download(conn.run.totals, length);
  if (conn.run.set.deleteafter) {
    debug_printf("Removing file due to --delete-after in ftp_loop_internal():\n");
    log_printf(LOGL_VERBOSE, _("Removing %s.\n"), local_file.c_str());
    if (unlink(local_file.c_str()) != 0)
      log_printf(LOGL_NORMAL, "unlink: %s\n", std::strerror(errno));
  }
}

bool result_is_final(int err)
{
  switch (err) {
    case RR_HOST_NOT_FOUND:
    case RR_CONN_IMPOSSIBLE:
    case RR_FTP_LOGIN_INCORRECT:
    case RR_FTP_NO_SUCH_FILE:
    case RR_FILE_OPEN_ERROR:
    case RR_FILE_WRITE_ERROR:
    case RR_FTP_NO_PASV:
      return true;
    default:
      return false;
  }
}

}  // namespace

ftp_control control_of(const ftp_conn& conn)
{
  return {conn.control, conn.run.set.readtimeout, conn.run.set.serverresponse};
}

void ftp_close_control(ftp_conn& conn)
{
  conn.control.close();
}

retr_result ftp_loop_internal(parsed_url& url, const listing_entry* entry, ftp_conn& conn)
{
  if (conn.target.empty())
    conn.target = ftp_local_name(url, conn);
  if (conn.run.set.noclobber && path_exists(conn.target.c_str())) {
    log_printf(LOGL_VERBOSE, _("File `%s' already there; not retrieving.\n"), conn.target.c_str());
    if (conn.facts) {
      conn.facts->skipped = "already-there";
      conn.facts->local_file = conn.target;
    }
    return RR_OK;
  }
  if (unlink_if_symlink(conn.target.c_str()) != 0)
    log_printf(LOGL_VERBOSE, _("Failed to unlink symlink `%s': %s\n"), conn.target.c_str(),
               std::strerror(errno));
  conn.target_created = false;
  conn.part_name.reset();
  // -c continues the replacement an earlier run left beside the file: the
  // file itself may be a complete older copy.
  if (conn.run.set.continue_ && !conn.run.set.outputdocument) {
    std::int64_t part_length = -1;
    conn.part_name = leftover_part_file(conn.run.set, conn.target, part_length);
  }
  auto local_file = [&conn]() {
    return conn.run.set.outputdocument ? *conn.run.set.outputdocument : conn.target;
  };
  if (conn.status & STATE_SINGLE_FILE)
    conn.status = STATE_SINGLE_FILE;
  bool kept_control = (conn.cmd & KEEP_CONTROL) != 0;

  std::int64_t length = 0;
  std::int64_t restart = 0;
  retr_result err = RR_OK;
  int count = 1;
  for (;; ++count) {
    pause_between_tries(conn.run, count, url.host);
    if (conn.status & STATE_SINGLE_FILE) {
      conn.cmd = DO_RETR | KEEP_CONTROL;
      if (!conn.control.is_open())
        conn.cmd |= DO_LOGIN | DO_CWD;
    } else {
      conn.cmd = !conn.control.is_open() ? conn.cmd | DO_LOGIN : conn.cmd & ~DO_LOGIN;
      conn.cmd = (conn.status & STATE_CWD_DONE) ? conn.cmd & ~DO_CWD : conn.cmd | DO_CWD;
    }
    struct stat st;
    std::int64_t part_length = -1;
    if (conn.run.set.continue_ && conn.part_name &&
        leftover_part_file(conn.run.set, conn.target, part_length))
      restart = part_length < 0 ? 0 : part_length;
    else if (conn.run.set.continue_ && conn.part_name)
      restart = 0;
    else if (conn.run.set.continue_ && stat(conn.target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      restart = st.st_size;
    else if (count == 1)
      restart = 0;
    else
      restart = length;

    if (conn.run.set.verbose > 0) {
      std::string shown = url_render(url, URL_MASK_PASSWORD);
      char tries[16] = "        ";
      if (count > 1)
        std::snprintf(tries, sizeof tries, _("(try:%2d)"), count);
      log_printf(LOGL_VERBOSE, "--%s--  %s\n  %s => `%s'\n", clock_text(std::time(nullptr)).c_str(),
                 escape_unprintable(shown).c_str(), tries, local_file().c_str());
    }

    length = entry ? entry->length : 0;
    conn.bytes_read = 0;
    conn.last_reply = 0;
    err = ftp_transaction(url, length, restart, conn);
    if (conn.refused_full)
      return err;
    if (conn.facts) {
      conn.facts->tries = count;
      conn.facts->status = conn.last_reply;
      if (!conn.run.set.outputdocument || *conn.run.set.outputdocument != "-")
        conn.facts->local_file = local_file();
      conn.facts->bytes_received = conn.bytes_read;
      conn.facts->bytes_saved = length;
      conn.facts->content_length = entry && entry->length > 0 ? entry->length : -1;
    }
    if (conn.control.is_open())
      conn.status |= STATE_CWD_DONE;
    else
      conn.status &= ~STATE_CWD_DONE;

    bool done = err == RR_TRANSFER_DONE ||
                (err == RR_FTP_TRANSFER_INTERRUPTED && entry && length == entry->length);
    if (done && conn.part_name && !conn.run.set.spider) {
      if (!commit_part_file(conn.run.set, *conn.part_name, conn.target)) {
        log_printf(LOGL_NORMAL, _("Cannot rename `%s' to `%s' (%s).\n"), conn.part_name->c_str(),
                   conn.target.c_str(), std::strerror(errno));
        return RR_FILE_WRITE_ERROR;
      }
      conn.part_name.reset();
    }
    if (done)
      break;
    if (result_is_final(err))
      return err;
    retry_notice(count, conn.run.set.tries);
    if (err == RR_FILE_APPEARED) {
      conn.target = ftp_local_name(url, conn);
      conn.target_created = false;
      conn.part_name.reset();
    }
    if (conn.run.set.tries != 0 && count >= conn.run.set.tries) {
      if (conn.status & STATE_SINGLE_FILE)
        ftp_close_control(conn);
      return RR_TRIES_EXCEEDED;
    }
  }

  if (!entry && conn.remote_time != -1 && (conn.cmd & DO_RETR) && !conn.run.set.spider) {
    const char* name = nullptr;
    if (!conn.run.set.outputdocument)
      name = conn.target.c_str();
    else if (conn.run.document_is_file)
      name = conn.run.set.outputdocument->c_str();
    if (name && !set_file_times(name, conn.remote_time))
      log_printf(LOGL_NORMAL, "utime(%s): %s\n", name, std::strerror(errno));
  }
  report_saved(url, conn, local_file(), length, restart, count);
  if (kept_control)
    conn.cmd |= KEEP_CONTROL;
  else
    conn.cmd &= ~KEEP_CONTROL;
  return RR_OK;
}

retr_result ftp_fetch_listing(parsed_url& url, ftp_conn& conn, listing& list)
{
  conn.status &= ~STATE_SINGLE_FILE;
  conn.cmd = (conn.cmd | DO_LIST | KEEP_CONTROL) & ~DO_RETR;
  std::string saved_target = std::move(conn.target);
  conn.target = listing_name(url, conn);
  debug_printf(_("Using `%s' as listing tmp file.\n"), conn.target.c_str());
  retr_result err = ftp_loop_internal(url, nullptr, conn);
  std::string listing_file = std::move(conn.target);
  conn.target = std::move(saved_target);
  list.clear();
  if (err == RR_OK)
    list = conn.listing_mlsd ? ftp_parse_mlsd(listing_file.c_str())
                             : ftp_parse_listing(listing_file.c_str(), conn.sys_type);
  if (conn.run.set.removelisting) {
    if (unlink(listing_file.c_str()) == 0)
      log_printf(LOGL_VERBOSE, _("Removed `%s'.\n"), listing_file.c_str());
    else if (errno != ENOENT || err == RR_OK)
      log_printf(LOGL_NORMAL, "unlink: %s\n", std::strerror(errno));
  }
  conn.cmd &= ~DO_LIST;
  return err;
}

}  // namespace drav
