// The FTP control connection: reading replies, composing commands, and one
// function per command the retrieval needs. Each function judges the reply by
// its class digit and returns an RR_ code; none of them closes the control
// connection (only ftp_send_port cleans up the listener it made).
#pragma once

#include <cstdint>
#include <string>

#include "retrieve/retr.h"

namespace drav {

struct net_addr;

enum ftp_system_type : int {
  FTP_SYS_UNIX = 0,
  FTP_SYS_VMS = 1,
  FTP_SYS_WINNT = 2,
  FTP_SYS_MACOS = 3,
  FTP_SYS_OS400 = 4,
  FTP_SYS_OTHER = 5,
};

// Copy of the last final reply line read on any control connection, cut to
// 127 characters and always terminated.
extern char ftp_last_reply_line[128];

// Reads one reply; REPLY receives its final line without the line end.
// RR_FTP_BAD_REPLY when the connection ends, fails or sends an overlong line.
[[nodiscard]] int ftp_read_reply(int fd, std::string& reply);

// "COMMAND[ ARG]\r\n", with CR and LF inside ARG replaced by spaces. Logs the
// request (masking PASS) as the serverresponse/debug settings ask.
std::string ftp_build_request(const char* command, const char* arg);

// Reads the greeting, then USER and, when asked, PASS; answers an S/Key or
// OPIE challenge with the one-time password computed from PASSWORD.
[[nodiscard]] int ftp_login(int fd, const char* user, const char* password);

// Opens a listener on the control connection's local address and announces
// it. On RR_FTP_OK LISTEN_FD holds it (caller accepts and closes); on any
// other result it has been closed.
[[nodiscard]] int ftp_send_port(int fd, int& listen_fd);
// ADDR and PORT receive the address and port the PASV reply names.
[[nodiscard]] int ftp_send_pasv(int fd, net_addr& addr, int& port);
[[nodiscard]] int ftp_send_rest(int fd, std::int64_t offset);
[[nodiscard]] int ftp_send_retr(int fd, const char* file);
// "LIST -a", falling back to plain "LIST"; ARG may be null.
[[nodiscard]] int ftp_send_list(int fd, const char* arg);
[[nodiscard]] int ftp_send_cwd(int fd, const char* dir);
[[nodiscard]] int ftp_send_syst(int fd, int& sys_type);
// On success DIR is replaced by the directory quoted in the reply.
[[nodiscard]] int ftp_send_pwd(int fd, std::string& dir);
[[nodiscard]] int ftp_send_type(int fd, char type);
// SIZE is 0 when the server gives none (a 5xx reply is not a failure).
[[nodiscard]] int ftp_send_size(int fd, const char* file, std::int64_t& size);

// The transfer type asked for by «type=X» URL params (null allowed); 'I'
// otherwise.
char ftp_type_from_params(const char* params);

}  // namespace drav
