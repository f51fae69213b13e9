/*
 * Opens the data connection that an FTP transfer runs over. Passive opening asks the server for a
 * port and connects to it; active opening listens locally, announces the port, and leaves the
 * accept step to pick up the server's connection once the transfer command has been taken.
 * Refusals are kept in the ftp_conn record, so a later transfer on the same control connection
 * goes straight to the older command. The sockets are handed over through the link the caller
 * passes in.
 */
#include "ftp/ftp-data.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "ftp/ftp-basic.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/host.h"
#include "retrieve/run-context.h"
#include "settings/settings.h"

namespace drav {

// Whether the control connection runs over IPv6, where only the extended
// commands can name the data connection.
namespace {

bool control_is_ipv6(const connection& ctl)
{
  net_addr local;
  return socket_side_address(ctl.fd(), local, SIDE_LOCAL) && local.af == AF_INET6;
}

// These two results mean the exchange itself broke, so the callers return them at once. Other
// errors are answers from the server, or local failures, that the callers sort out themselves.
bool lost_dialogue(retr_result err)
{
  return err == RR_FTP_BAD_REPLY || err == RR_WRITE_FAILED;
}

}  // namespace

// The data connection always goes to the host
// the control connection talks to: a reply naming another host would let
// the server aim our connection anywhere. A server that answered FEAT
// without EPSV is asked PASV at once (over IPv4); one that refuses EPSV is
// not asked again on this control connection.
retr_result ftp_open_passive(ftp_conn& conn, ftp_data_link& link, bool& fall_back)
{
  const bool ipv6 = control_is_ipv6(conn.control);
  int port = 0;
  bool have_port = false;
  std::optional<net_addr> named;
  // Over IPv6 EPSV is asked even when FEAT did not list it, because a PASV reply can only carry an
  // IPv4 address.
  if (!conn.epsv_refused && (ipv6 || !conn.features.answered || conn.features.epsv)) {
    ftp_echo(conn, "==> EPSV ... ");
    retr_result err = ftp_send_epsv(control_of(conn), port);
    if (lost_dialogue(err))
      return err;
    if (err == RR_FTP_OK) {
      have_port = true;
    } else {
      ftp_echo(conn, "%s",
               err == RR_FTP_BAD_PASV ? _("cannot parse the reply.\n") : _("refused.\n"));
      conn.epsv_refused = true;
    }
  }
  if (!have_port) {
    ftp_echo(conn, "==> PASV ... ");
    // Holds a value only once PASV is asked: an EPSV reply gives just a port, so after it there is
    // no address to compare with the peer's.
    named.emplace();
    retr_result err = ftp_send_pasv(control_of(conn), *named, port);
    if (lost_dialogue(err))
      return err;
    if (err == RR_FTP_BAD_PASV || err == RR_FTP_NO_PASV) {
      ftp_failure_line(err == RR_FTP_BAD_PASV ? _("Cannot parse PASV response.\n")
                                              : _("Cannot initiate PASV transfer.\n"));
      // The result is RR_FTP_OK although link.data has not been connected, so a caller must look
      // at FALL_BACK before using the link.
      fall_back = true;
      return RR_FTP_OK;
    }
  }
  net_addr peer;
  if (!socket_side_address(conn.control.fd(), peer, SIDE_PEER)) {
    // errno is copied first because closing the connection may overwrite it before the message is
    // printed.
    int saved = errno;
    conn.control.close();
    log_printf(LOGL_VERBOSE, "getpeername: %s\n", std::strerror(saved));
    return RR_CONN_ERROR;
  }
  if (named && !(peer == *named))
    debug_printf("PASV reply names %s; connecting to the server's address %s instead\n",
                 format_addr(*named).c_str(), format_addr(peer).c_str());
  debug_printf("trying to connect to %s port %d\n", format_addr(peer).c_str(), port);
  link.data = connection(connect_to_address(conn.run.net, peer, port, nullptr));
  if (!link.data.is_open()) {
    int saved = errno;
    conn.control.close();
    log_printf(LOGL_VERBOSE, _("couldn't connect to %s port %d: %s\n"), format_addr(peer).c_str(),
               port, std::strerror(saved));
    // The saved error and the retryconnrefused setting together decide whether this counts as a
    // passing failure or a final one.
    return connect_error_retryable(saved, conn.run.set.retryconnrefused) ? RR_CONN_ERROR
                                                                         : RR_CONN_IMPOSSIBLE;
  }
  ftp_echo(conn, "done.    ");
  return RR_FTP_OK;
}

// EPRT, else (over IPv4) PORT.
retr_result ftp_open_active(ftp_conn& conn, ftp_data_link& link)
{
  const bool ipv6 = control_is_ipv6(conn.control);
  if (!conn.eprt_refused) {
    ftp_echo(conn, "==> EPRT ... ");
    net_addr local;
    int port = 0;
    // The socket must be listening before EPRT goes out: its port is part of the command, and the
    // server may connect as soon as it knows it.
    link.listener.reset(listen_beside(conn.control.fd(), local, port));
    if (!link.listener.is_open()) {
      log_puts(LOGL_VERBOSE, "\n");
      log_printf(LOGL_NORMAL, _("Bind error (%s).\n"), std::strerror(errno));
      return RR_FTP_SYSTEM_ERROR;
    }
    // The zone of a link-local address means nothing to the server.
    std::string text = format_addr(local);
    // "fe80::1%eth0" is cut to "fe80::1". Without a '%', find gives npos and the minimum keeps the
    // whole text.
    text.resize(std::min(text.size(), text.find('%')));
    retr_result err = ftp_send_eprt(control_of(conn), local.af, text.c_str(), port);
    if (lost_dialogue(err))
      return err;
    if (err == RR_FTP_OK) {
      ftp_echo(conn, "done.    ");
      return RR_FTP_OK;
    }
    // The refused listener is closed here so that PORT, which is given the same guard, starts with
    // an empty one.
    link.listener.reset();
    conn.eprt_refused = true;
    // PORT can only express an IPv4 address, so over IPv6 there is no command left to try and the
    // control connection is given up.
    if (ipv6) {
      ftp_failure_line(_("Invalid EPRT.\n"));
      link.close();
      conn.control.close();
      return RR_FTP_PORT_REJECTED;
    }
    ftp_echo(conn, "%s", _("refused.\n"));
  }
  ftp_echo(conn, "==> PORT ... ");
  retr_result err = ftp_send_port(control_of(conn), link.listener);
  if (lost_dialogue(err))
    return err;
  if (err == RR_FTP_SYSTEM_ERROR) {
    log_puts(LOGL_VERBOSE, "\n");
    log_printf(LOGL_NORMAL, _("Bind error (%s).\n"), std::strerror(errno));
    return err;
  }
  if (err == RR_FTP_PORT_REJECTED) {
    ftp_failure_line(_("Invalid PORT.\n"));
    link.close();
    conn.control.close();
    return err;
  }
  ftp_echo(conn, "done.    ");
  return RR_FTP_OK;
}

retr_result ftp_accept_data(const ftp_conn& conn, ftp_data_link& link)
{
  if (!link.listener.is_open())
    return RR_FTP_OK;
  link.data = connection(accept_peer(link.listener.fd, conn.run.set.connecttimeout));
  if (link.data.is_open())
    return RR_FTP_OK;
  log_printf(LOGL_NORMAL, "accept: %s\n", std::strerror(errno));
  return RR_CONN_ERROR;
}

}  // namespace drav
