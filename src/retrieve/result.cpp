/*
 * Maps a result code to fixed English words through one switch, several related codes sharing a
 * phrase.
 */
#include "retrieve/result.h"

namespace drav {

// The pointer refers to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* result_error_text(int result)
{
  switch (result) {
    case RR_HOST_NOT_FOUND:
      return "host not found";
    case RR_CONN_ERROR:
    case RR_CONN_IMPOSSIBLE:
      return "connection failed";
    case RR_REDIRECTED:
      return "redirection without a usable location";
    case RR_FTP_LOGIN_INCORRECT:
    case RR_FTP_LOGIN_REFUSED:
      return "login refused";
    case RR_FTP_NO_SUCH_FILE:
      return "no such file";
    case RR_BAD_URL:
      return "bad URL";
    case RR_FILE_OPEN_ERROR:
    case RR_FILE_WRITE_ERROR:
    case RR_WRITE_FAILED:
      return "local file error";
    case RR_HTTP_NO_DATA:
      return "no data received";
    case RR_HTTP_HEAD_ERROR:
      return "malformed answer";
    case RR_WRONG_STATUS:
      return "unwanted status";
    case RR_TRIES_EXCEEDED:
      return "tries exhausted";
    case RR_RANGE_ERROR:
      return "range not satisfiable";
    case RR_PROXY_ERROR:
      return "proxy error";
    case RR_AUTH_FAILED:
      return "authentication failed";
    case RR_QUOTA_EXCEEDED:
      return "quota exceeded";
    // Codes without a case land here, RR_FTP_BAD_REPLY for one, and so does RR_OK: callers must
    // rule out success before asking for words.
    default:
      return "retrieval failed";
  }
}

}  // namespace drav
