#include "ftp/ftp-transaction.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ftp/ftp-data.h"
#include "log/log.h"
#include "log/rate.h"
#include "net/conn-cache.h"
#include "net/connect.h"
#include "net/transfer.h"
#include "retrieve/local-file.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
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
  int code = 0;
  (void)std::from_chars(reply.data(), reply.data() + 3, code);
  return code;
}

// The connections of one transaction. The data connection and the listener
// of active mode end with it; the control connection is the record's, and
// ends with the transaction only when it was opened for it alone.
struct transaction_sockets {
  ftp_conn& conn;
  ftp_data_link link;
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
  void close_data() { link.close(); }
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
      ftp_echo(conn, "%s", _("Logged in!\n"));
      return RR_FTP_OK;
    case RR_FTP_SERVER_ERROR:
      ftp_failure_line(_("Error in server greeting.\n"));
      break;
    case RR_FTP_LOGIN_REFUSED:
      ftp_failure_line(_("The server refuses login.\n"));
      break;
    case RR_FTP_LOGIN_INCORRECT:
      ftp_failure_line(_("Login incorrect.\n"));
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
  ftp_echo(conn, "==> FEAT ... ");
  retr_result err = ftp_send_feat(s.control(), conn.features);
  if (is_common_failure(err))
    return common_failure(s, err);
  ftp_echo(conn, "%s", conn.features.answered ? "done.    " : "none.    ");
  conn.epsv_refused = false;
  conn.eprt_refused = false;
  if (conn.features.utf8) {
    ftp_echo(conn, "==> OPTS UTF8 ON ... ");
    err = ftp_send_opts_utf8(s.control());
    if (is_common_failure(err))
      return common_failure(s, err);
    ftp_echo(conn, "done.    ");
  }

  ftp_echo(conn, "==> SYST ... ");
  err = ftp_send_syst(s.control(), conn.sys_type);
  if (is_common_failure(err))
    return common_failure(s, err);
  if (err == RR_FTP_SERVER_ERROR) {
    log_puts(LOGL_VERBOSE, "\n");
    log_puts(LOGL_NORMAL, _("Server error, can't determine system type.\n"));
  } else {
    ftp_echo(conn, "done.    ");
  }

  ftp_echo(conn, "==> PWD ... ");
  std::string dir;
  err = ftp_send_pwd(s.control(), dir);
  if (is_common_failure(err))
    return common_failure(s, err);
  if (err == RR_FTP_SERVER_ERROR)
    dir.assign(1, '/');  // not = "/": GCC 12 warns of an overlap that cannot happen
  if (conn.sys_type == FTP_SYS_VMS)
    vms_dir_to_unix(dir);
  conn.initial_dir = dir;
  ftp_echo(conn, "done.\n");

  char type = ftp_type_from_params(url.params ? url.params->c_str() : nullptr);
  ftp_echo(conn, "==> TYPE %c ... ", type);
  err = ftp_send_type(s.control(), type);
  if (is_common_failure(err))
    return common_failure(s, err);
  if (err == RR_FTP_TYPE_REJECTED) {
    log_puts(LOGL_VERBOSE, "\n");
    log_printf(LOGL_NORMAL, _("Unknown type `%c', closing control connection.\n"), type);
    s.close_control();
    return err;
  }
  ftp_echo(conn, "done.  ");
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
    ftp_echo(conn, "%s", _("==> CWD not required.\n"));
    return RR_FTP_OK;
  }
  if (url.dir.empty()) {
    ftp_echo(conn, "%s", _("==> CWD not needed.\n"));
    return RR_FTP_OK;
  }
  debug_printf("changing working directory\n");
  std::string d = cwd_argument(conn, url.dir);
  ftp_echo(conn, "==> CWD %s ... ", escape_unprintable(d).c_str());
  retr_result err = ftp_send_cwd(s.control(), d.c_str());
  if (is_common_failure(err))
    return common_failure(s, err);
  if (err == RR_FTP_NO_SUCH_FILE) {
    log_puts(LOGL_VERBOSE, "\n");
    log_printf(LOGL_NORMAL, _("No such directory `%s'.\n\n"), escape_unprintable(url.dir).c_str());
    s.close_control();
    return err;
  }
  ftp_echo(conn, "done.\n");
  return RR_FTP_OK;
}

// REST, then RETR or LIST. EXPECTED receives the byte count
// the server announced.
retr_result request_data(parsed_url& url, ftp_conn& conn, transaction_sockets& s,
                         ftp_transfer& learnt, std::int64_t restart, bool& rest_failed,
                         std::int64_t& expected)
{
  if (restart && (conn.cmd & DO_RETR)) {
    ftp_echo(conn, "==> REST %s ... ", decimal_text(restart).c_str());
    retr_result err = ftp_send_rest(s.control(), restart);
    if (is_common_failure(err))
      return common_failure(s, err);
    if (err == RR_FTP_REST_FAILED) {
      log_puts(LOGL_VERBOSE, _("\nREST failed, starting from scratch.\n"));
      rest_failed = true;
    } else {
      ftp_echo(conn, "done.    ");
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
    learnt.reply_code = reply_code(reply);
    if (is_common_failure(err))
      return common_failure(s, err);
    if (err == RR_FTP_NO_SUCH_FILE) {
      log_puts(LOGL_VERBOSE, "\n");
      log_printf(LOGL_NORMAL, _("No such file `%s'.\n\n"), escape_unprintable(url.file).c_str());
      s.close_data();
      return err;
    }
    ftp_echo(conn, "done.\n");
    expected = expected_bytes_of(reply.c_str());
  }
  if (conn.cmd & DO_LIST) {
    std::string reply;
    retr_result err = RR_FTP_SERVER_ERROR;
    conn.listing_mlsd = false;
    if (conn.features.mlsd) {
      ftp_echo(conn, "==> MLSD ... ");
      err = ftp_send_mlsd(s.control(), nullptr, reply);
      if (is_common_failure(err))
        return common_failure(s, err);
      if (err == RR_FTP_OK) {
        conn.listing_mlsd = true;
      } else if (err == RR_FTP_SERVER_ERROR) {
        // Offered but refused: LIST on the same data connection, and no
        // MLSD again on this control connection.
        ftp_echo(conn, "%s", _("refused.\n"));
        conn.features.mlsd = false;
      }
    }
    if (err == RR_FTP_SERVER_ERROR) {
      ftp_echo(conn, "==> LIST ... ");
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
    ftp_echo(conn, "done.\n");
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
retr_result transfer_data(ftp_conn& conn, transaction_sockets& s, ftp_transfer& learnt, FILE* fp,
                          std::int64_t& length, std::int64_t restart, bool rest_failed,
                          std::int64_t expected)
{
  length = restart;
  int flags = rest_failed && restart ? BODY_SKIP_OFFSET : 0;
  std::int64_t to_read = expected > restart ? expected - restart : 0;
  const bool bounded = (conn.cmd & DO_LIST) && (to_read == 0 || to_read > LISTING_FILE_MAX);
  if (bounded) {
    to_read = LISTING_FILE_MAX;
    flags |= BODY_STOP_AT_LENGTH;
  }
  int res =
      read_body(conn.run.set, conn.run.body, s.link.data, fp, to_read, restart, &learnt.bytes_read,
                &length, &learnt.seconds, flags, nullptr, &conn.run.net.rate);
  conn.listing_cut = bounded && res == 0 && learnt.bytes_read >= LISTING_FILE_MAX;
  std::string when = clock_text(std::time(nullptr));
  std::string rate = rate_text(learnt.bytes_read, learnt.seconds);
  conn.run.totals.seconds += learnt.seconds;
  s.link.listener.reset();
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
               sock_errstr(s.link.data));
    if (s.conn.run.set.serverresponse)
      log_puts(LOGL_ALWAYS, "\n");
  }
  s.link.data.close();
  if (conn.listing_cut) {
    // The server is still sending: its reply, whenever it comes, would
    // leave the control connection out of step.
    s.close_control();
    return RR_TRANSFER_DONE;
  }

  std::string reply;
  int replied = ftp_read_reply(s.control(), reply);
  learnt.reply_code = reply_code(reply);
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

void ftp_echo(const ftp_conn& conn, const char* format, ...)
{
  if (conn.run.set.serverresponse)
    return;
  va_list ap;
  va_start(ap, format);
  std::string text = text_vprintf(format, ap);
  va_end(ap);
  log_puts(LOGL_VERBOSE, text.c_str());
}

void ftp_failure_line(const char* message)
{
  log_puts(LOGL_VERBOSE, "\n");
  log_puts(LOGL_NORMAL, message);
}

retr_result ftp_transaction(parsed_url& url, std::int64_t& length, std::int64_t restart,
                            ftp_conn& conn)
{
  ftp_transfer learnt;
  return ftp_transaction(url, length, restart, conn, learnt);
}

retr_result ftp_transaction(parsed_url& url, std::int64_t& length, std::int64_t restart,
                            ftp_conn& conn, ftp_transfer& learnt)
{
  std::int64_t expected = 0;
  learnt = ftp_transfer{};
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
      ftp_echo(conn, "%s\n", decimal_text(length).c_str());
    else
      ftp_echo(conn, "done.\n");
    sized = length;
  }
  // A single file takes its time from MDTM, to the second; a file of a
  // listing has the listing's.
  if ((conn.cmd & DO_RETR) && (conn.status & STATE_SINGLE_FILE) && conn.features.mdtm &&
      !conn.run.set.spider && !url.file.empty()) {
    ftp_echo(conn, "==> MDTM %s ... ", escape_unprintable(url.file).c_str());
    err = ftp_send_mdtm(s.control(), url.file.c_str(), learnt.remote_time);
    if (is_common_failure(err))
      return common_failure(s, err);
    ftp_echo(conn, "%s", learnt.remote_time != -1 ? "done.\n" : _("no time.\n"));
  }

  if (!(conn.cmd & (DO_RETR | DO_LIST)))
    return RR_TRANSFER_DONE;

  bool active = !conn.run.set.passiveftp;
  if (conn.run.set.passiveftp) {
    err = ftp_open_passive(conn, s.link, active);
    if (is_common_failure(err))
      return common_failure(s, err);
    if (err != RR_FTP_OK)
      return err;
  }
  if (active) {
    err = ftp_open_active(conn, s.link);
    if (is_common_failure(err))
      return common_failure(s, err);
    if (err != RR_FTP_OK)
      return err;
  }

  bool rest_failed = false;
  err = request_data(url, conn, s, learnt, restart, rest_failed, expected);
  if (err != RR_FTP_OK)
    return err;

  bool retrieving = (conn.cmd & DO_RETR) && !conn.run.set.spider;
  if ((retrieving || (conn.cmd & DO_LIST)) && length && restart && expected &&
      expected == length - restart) {
    debug_printf("Lying FTP server found, adjusting.\n");
    expected = length;
  }

  err = ftp_accept_data(conn, s.link);
  if (err != RR_FTP_OK) {
    // The server's reply to the failed transfer would come out of step:
    // start again on a fresh control connection.
    s.close_all();
    return err;
  }

  FILE* fp = open_local_file(conn, s, restart, err);
  if (!fp)
    return err;
  log_length(length, restart, expected);
  err = transfer_data(conn, s, learnt, fp, length, restart, rest_failed, expected);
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

ftp_control control_of(const ftp_conn& conn)
{
  return {conn.control, conn.run.set.readtimeout, conn.run.set.serverresponse};
}

void ftp_close_control(ftp_conn& conn)
{
  conn.control.close();
}

}  // namespace drav
