// One HTTP request and its answer over the kept connection (or a new one).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "retrieve/result.h"

namespace drav {

struct run_context;

struct parsed_url;

// What one URL's exchanges have learnt; owned by the retrieval loop and kept
// across its tries.
struct http_status {
  std::int64_t length_got = 0;       // bytes of the file present after the exchange
  std::int64_t content_length = -1;  // announced total, -1 when unknown
  std::int64_t restart_at = 0;       // offset the body was requested from
  int read_result = -1;              // read_body's result; -1 before any body
  std::string read_error_text;
  std::optional<std::string> new_location;
  std::optional<std::string> last_modified;
  std::string status_text;
  int status_code = -1;
  std::int64_t bytes_read = 0;  // bytes read from the socket in this exchange
  bool decoded_body = false;    // the body came compressed and was decoded
  bool body_cut = false;        // the body ended before its framing said
  bool file_started = false;    // a try of this URL has created the local file
  // The file the body goes to while an older copy at save_name stays whole;
  // renamed over it once the body is complete.
  std::optional<std::string> part_name;
  // The whole length of the document as the server announced it in this run
  // (a HEAD, a 200, the total of a 206 or 416), -1 while unknown: a resumed
  // body must belong to a document of that length.
  std::int64_t announced_total = -1;
  // The If-Range value of the first answer (a strong ETag, else its
  // Last-Modified), so that a resumed body is of the same version.
  std::optional<std::string> validator;
  bool start_over = false;  // the next try asks for the whole body again
  long retry_after = -1;    // seconds a 429 or 503 asked to wait, -1 for none
  double download_seconds = 0;
  const char* referring_url = nullptr;
  std::optional<std::string> save_name;
  // The URL the local name is made from; null: the URL being fetched. Lets
  // the driver keep naming a redirected download after the URL the user gave.
  const parsed_url* naming_url = nullptr;
  // Whether the requests carry the `postdata` or `postfile` body: only those
  // to the URL the user named, not to where it redirects.
  bool post = false;
  // The URL whose scheme, host and port the user's own credentials belong
  // to (the URL given, or the start of a crawl); null: the URL fetched.
  const parsed_url* auth_origin = nullptr;
  bool name_checked = false;
  // Nothing was at save_name when it was settled: there is no older copy
  // to keep whole, so the body needs no replacement file beside it.
  bool name_absent = false;
  bool local_copy_checked = false;
  std::optional<std::string> local_copy_name;
  std::int64_t local_copy_size = 0;
  std::time_t local_copy_time = 0;
  // Why the exchange left the file alone although nothing failed
  // ("already-there"), for the report; null otherwise.
  const char* skipped = nullptr;
};

// One HTTP exchange for URL through PROXY (or none). FLAGS (DT_ bits) are
// read and updated. Returns an RR_ result; see the retrieval loop for how
// each is treated.
[[nodiscard]] retr_result http_transact(run_context& run, const parsed_url& url, http_status& hs,
                                        int& flags, const parsed_url* proxy);

}  // namespace drav
