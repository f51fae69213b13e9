// Retrieval core: result codes and document flags shared by every retrieval
// operation; body transfer and the URL driver live here too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace drav {

// One outcome of a retrieval operation. Only RR_OK counts as success for the
// exit status; RR_NOTHING_TO_DO, RR_TRANSFER_DONE and RR_FTP_OK never leave
// the protocol loops.
enum retr_result : int {
  RR_HOST_NOT_FOUND,
  RR_CONN_ERROR,
  RR_CONN_IMPOSSIBLE,
  RR_REDIRECTED,
  RR_FTP_OK,
  RR_FTP_LOGIN_INCORRECT,
  RR_FTP_LOGIN_REFUSED,
  RR_FTP_PORT_REJECTED,
  RR_FTP_SYSTEM_ERROR,
  RR_FTP_NO_SUCH_FILE,
  RR_FTP_TYPE_REJECTED,
  RR_FTP_BAD_REPLY,
  RR_FTP_SERVER_ERROR,
  RR_FTP_TRANSFER_INTERRUPTED,
  RR_FTP_REST_FAILED,
  RR_BAD_URL,
  RR_FILE_OPEN_ERROR,
  RR_FILE_APPEARED,
  RR_FILE_WRITE_ERROR,
  RR_HTTP_NO_DATA,
  RR_HTTP_HEAD_ERROR,
  RR_OK,
  RR_RECURSION_LIMIT,
  RR_WRONG_STATUS,
  RR_FTP_BAD_PASV,
  RR_FTP_NO_PASV,
  RR_NOTHING_TO_DO,
  RR_TRANSFER_DONE,
  RR_TRIES_EXCEEDED,
  RR_RANGE_ERROR,
  RR_BAD_PATTERN,
  RR_PROXY_ERROR,
  RR_AUTH_FAILED,
  RR_QUOTA_EXCEEDED,
  RR_WRITE_FAILED,
};

// Document flags, passed by reference from the caller through the protocol
// code: request bits are read, report bits are set.
enum doc_flag : int {
  DT_HTML = 1,
  DT_RETRIEVED = 2,
  DT_HEAD_ONLY = 4,
  DT_NO_CACHE = 8,
  DT_HTML_SUFFIX_ADDED = 32,
};

// ---------------------------------------------------------------------------
// URL retrieval driver.

struct parsed_url;

// Retrieves one URL of any scheme, following redirections up to
// `maxredirect`. LOCAL_FILE receives the local name, FINAL_URL the URL text
// after redirections (none without any); either may be null. FLAGS may be
// null. RECURSIVE tells a call from the crawl: outside it the local name
// follows the URL given, not a redirection target (unless
// `trustservernames`).
int fetch_url(const char* url_text, std::optional<std::string>* local_file,
              std::optional<std::string>* final_url, const char* referer, int* flags,
              bool recursive);

// Retrieves every URL listed in FILE (as HTML when HTML is set). Returns the
// last result; COUNT receives the number of links found.
int retrieve_url_file(const char* file, bool html, int* count);

// The proxy URL text for URL, or none.
std::optional<std::string> proxy_for_url(const parsed_url& url);

// Whether URL_TEXT would go through a proxy (false when it does not parse).
bool url_uses_proxy(const char* url_text);

// Waits before try TRY_NUMBER as `wait`, `waitretry` and `randomwait` say;
// the first call of the run never waits.
void pause_between_tries(int try_number);

// "Giving up." when TRY_NUMBER equals TRIES, else "Retrying.".
void retry_notice(int try_number, int tries);

// Shifts NAME.1 .. NAME.(backups-1) up by one and renames NAME to NAME.1.
void rotate_backup_files(const std::string& name);

}  // namespace drav
