// The FTP control connection: reading replies, composing commands, and one
// function per command the retrieval needs. Each function judges the reply by
// its class digit and returns an RR_ code, and hands the reply text to the
// caller that needs it; none of them closes the control connection (only
// ftp_send_port cleans up the listener it made).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "retrieve/result.h"

namespace drav {

struct net_addr;

// The control connection as the commands below use it: the connection (its
// descriptor and whatever layer it has), the longest wait for the server
// (the `readtimeout` setting; 0: none) and whether the dialogue is logged as
// it goes (`serverresponse`).
struct ftp_control {
  socket_ref sock;
  double timeout = 0;
  bool show_dialogue = false;
};

enum ftp_system_type : int {
  FTP_SYS_UNIX = 0,
  FTP_SYS_VMS = 1,
  FTP_SYS_WINNT = 2,
  FTP_SYS_MACOS = 3,
  FTP_SYS_OS400 = 4,
  FTP_SYS_OTHER = 5,
};

// Reads one reply; REPLY receives its final line without the line end, and
// LINES, when given, the lines before it, each ended by "\n" (at most 64 KiB
// of them are kept). RR_FTP_BAD_REPLY when the connection ends, fails or
// sends an overlong line.
[[nodiscard]] retr_result ftp_read_reply(const ftp_control& ctl, std::string& reply,
                                         std::string* lines = nullptr);

// What a server announces in its FEAT reply (RFC 2389). `answered` is false
// when it refused FEAT; every other member then stays false too.
struct ftp_features {
  bool answered = false;
  bool epsv = false;
  bool eprt = false;
  bool mlsd = false;  // "MLST": MLSD listings
  bool mdtm = false;
  bool size = false;
  bool utf8 = false;
  bool rest_stream = false;
};

// FEAT, read once per login.
[[nodiscard]] retr_result ftp_send_feat(const ftp_control& ctl, ftp_features& features);
// "OPTS UTF8 ON" for a server that announced UTF8; the answer is not needed
// (RFC 2640 servers use UTF-8 names either way), only read.
[[nodiscard]] retr_result ftp_send_opts_utf8(const ftp_control& ctl);
// Extended passive mode (RFC 2428): PORT receives the port of the "229"
// reply, to be reached at the control connection's peer address.
// RR_FTP_NO_PASV when the server refuses, RR_FTP_BAD_PASV for a reply that
// names no port.
[[nodiscard]] retr_result ftp_send_epsv(const ftp_control& ctl, int& port);
// Extended active mode: announces ADDRESS (numeric text of family AF, no
// zone) and PORT. RR_FTP_PORT_REJECTED when the server refuses.
[[nodiscard]] retr_result ftp_send_eprt(const ftp_control& ctl, int af, const char* address,
                                        int port);
// MDTM: WHEN receives the file's modification time (UTC, to the second), or
// -1 when the reply holds none. RR_FTP_NO_SUCH_FILE for a refusal.
[[nodiscard]] retr_result ftp_send_mdtm(const ftp_control& ctl, const char* file,
                                        std::time_t& when);
// "MLSD" with ARG (may be null). REPLY receives the reply line (it may name
// the byte count). RR_FTP_NO_SUCH_FILE for 550, RR_FTP_SERVER_ERROR for any
// other refusal (the caller falls back to LIST).
[[nodiscard]] retr_result ftp_send_mlsd(const ftp_control& ctl, const char* arg,
                                        std::string& reply);

// The features named by the lines of a FEAT reply before its final line.
ftp_features ftp_parse_feat_lines(std::string_view lines);
// The port of an EPSV reply's «(|||port|)»: RR_FTP_OK or RR_FTP_BAD_PASV.
[[nodiscard]] retr_result ftp_parse_epsv_reply(std::string_view reply, int& port);
// The time «YYYYMMDDHHMMSS[.fff]» of MDTM replies and MLSD "modify" facts
// (UTC); -1 for text that is not one.
std::time_t ftp_parse_time_value(std::string_view text);

// "COMMAND[ ARG]\r\n", with CR and LF inside ARG replaced by spaces. Logs the
// request (masking PASS) when SHOW (`serverresponse`), else as debug output.
std::string ftp_build_request(const char* command, const char* arg, bool show);

// Reads the greeting, then USER and, when asked, PASS; answers an S/Key or
// OPIE challenge with the one-time password computed from PASSWORD. On a
// refusal REFUSAL, when given, receives the reply that refused.
[[nodiscard]] retr_result ftp_login(const ftp_control& ctl, const char* user, const char* password,
                                    std::string* refusal = nullptr);

// Whether a reply refusing a login says the server takes no more sessions
// now (421, or a 4xx/5xx about too many connections or users) rather than
// that the login itself is wrong.
[[nodiscard]] bool ftp_reply_says_full(std::string_view reply);

// Opens a listener on the control connection's local address and announces
// it. On RR_FTP_OK LISTENER holds it (the caller accepts on it); on any
// other result LISTENER holds nothing.
[[nodiscard]] retr_result ftp_send_port(const ftp_control& ctl, socket_guard& listener);
// ADDR and PORT receive the address and port the PASV reply names.
[[nodiscard]] retr_result ftp_send_pasv(const ftp_control& ctl, net_addr& addr, int& port);
[[nodiscard]] retr_result ftp_send_rest(const ftp_control& ctl, std::int64_t offset);
// RETR and LIST leave their reply line in REPLY (it may name the byte count).
[[nodiscard]] retr_result ftp_send_retr(const ftp_control& ctl, const char* file,
                                        std::string& reply);
// "LIST -a", falling back to plain "LIST"; ARG may be null.
[[nodiscard]] retr_result ftp_send_list(const ftp_control& ctl, const char* arg,
                                        std::string& reply);
[[nodiscard]] retr_result ftp_send_cwd(const ftp_control& ctl, const char* dir);
[[nodiscard]] retr_result ftp_send_syst(const ftp_control& ctl, int& sys_type);
// On success DIR is replaced by the directory quoted in the reply.
[[nodiscard]] retr_result ftp_send_pwd(const ftp_control& ctl, std::string& dir);
[[nodiscard]] retr_result ftp_send_type(const ftp_control& ctl, char type);
// SIZE is 0 when the server gives none (a 5xx reply is not a failure).
[[nodiscard]] retr_result ftp_send_size(const ftp_control& ctl, const char* file,
                                        std::int64_t& size);

// The transfer type asked for by «type=X» URL params (null allowed); 'I'
// otherwise.
char ftp_type_from_params(const char* params);

}  // namespace drav
