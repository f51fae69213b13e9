// Retrieval core: result codes and document flags shared by every retrieval
// operation; body transfer and the URL driver live here too.
#pragma once

#include <cstdint>
#include <cstdio>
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
  DT_CSS = 64,  // the answer said it is a style sheet
};

// ---------------------------------------------------------------------------
// Body transfer and transfer rates.

struct elapsed_timer;

enum body_flag : int {
  BODY_READ_LENGTH = 1,  // read exactly LENGTH bytes; otherwise until end of file
  BODY_SKIP_OFFSET = 2,  // the first START_OFFSET bytes that arrive are not written
};

// Copies what arrives on SOCK into OUT (null: read and count only), driving
// the progress gauge, the idle time-out `readtimeout` and the rate limit.
// Into a file it reads up to 256 KiB at a time; otherwise, and under a rate
// limit, at most 16 KiB (or `limitrate` bytes). LENGTH is the byte count to
// read with BODY_READ_LENGTH, else only the gauge's total; START_OFFSET the
// bytes already present locally. BYTES_READ, BYTES_WRITTEN (added to) and
// ELAPSED (stored) may be null. Returns 0 at end of file or when LENGTH was
// reached, -1 on a read error or time-out (errno says which), -2 when OUT
// reports a write error. Bytes go to OUT's descriptor unbuffered by stdio;
// reads are gathered into writes of about 256 KiB, but everything read
// reaches OUT before a read that brings less than 16 KiB (a sender that is
// not keeping up), before a rate-limit pause and before the function returns.
int read_body(int sock, std::FILE* out, std::int64_t length, std::int64_t start_offset,
              std::int64_t* bytes_read, std::int64_t* bytes_written, double* elapsed, int flags);

// Tells read_until where the wanted text ends: START is the text read so far,
// PEEKED the PEEKED_LEN bytes just peeked after it. Returns the position just
// after the end (within the peeked bytes), or null when it has not arrived.
using text_finder = const char* (*)(const char* start, const char* peeked, int peeked_len);

// Reads text from SOCK up to and including the end FINDER recognises, or all
// that arrived before end of file, without ever taking bytes after that end
// from the socket. None on error, at end of file with nothing read (errno 0),
// or when the text outgrows MAX_SIZE (errno ENOMEM). INITIAL_SIZE <= MAX_SIZE.
std::optional<std::string> read_until(int sock, text_finder finder, int initial_size, int max_size);

// The position just after the first line feed of the peeked bytes, or null.
const char* line_end_finder(const char* start, const char* peeked, int peeked_len);

// One line with its line feed (or the last unterminated piece), at most 4096
// bytes: read_until with line_end_finder.
std::optional<std::string> read_text_line(int sock);

// BYTES per SECONDS (0 seconds counts as half the timer granularity) in the
// largest fitting unit; UNIT receives 0 B/s, 1 KB/s, 2 MB/s, 3 GB/s.
double rate_value(std::int64_t bytes, double seconds, int& unit);

// «1.50 KB/s», «1000 B/s», «10.0 B/s»; valid until the next call.
const char* rate_text(std::int64_t bytes, double seconds);

// The rate limiter: accounts BYTES just received and sleeps as `limitrate`
// requires, merging sleeps shorter than 0.2 s and feeding oversleep back.
void throttle_rate(std::int64_t bytes, elapsed_timer& timer);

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
