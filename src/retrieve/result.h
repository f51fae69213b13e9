// Result codes and document flags shared by every retrieval operation. A
// leaf: it includes nothing of ours, so every layer may use it.
#pragma once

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
  RR_BODY_ERROR,  // a body whose framing or compressed data is broken or unbounded
};

// Document flags, passed by reference from the caller through the protocol
// code: request bits are read, report bits are set.
enum doc_flag : int {
  DT_HTML = 1,
  DT_RETRIEVED = 2,
  DT_HEAD_ONLY = 4,
  DT_NO_CACHE = 8,
  DT_HTML_SUFFIX_ADDED = 32,
  DT_SCAN = 128,  // request: the crawl scans the answer for links
  DT_CSS = 64,    // the answer said it is a style sheet
};

// Words for a result that ended a retrieval, where nothing more telling
// was learnt: the "error" of a report record.
const char* result_error_text(int result);

}  // namespace drav
