// The machine-readable record of a run (--report=FILE): one JSON object per
// URL the run considered, one per line, each flushed as it is written so
// that a run killed half-way leaves every finished record behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace drav {

// What the protocol code knows of one retrieval once its tries are over.
struct transfer_facts {
  int status = 0;                    // HTTP status or FTP reply code of the last answer; 0: none
  std::int64_t bytes_received = -1;  // body bytes read off the wire; -1: no body was read
  std::int64_t bytes_saved = 0;      // bytes written to the local file
  std::int64_t content_length = -1;  // as announced; -1: not announced
  int tries = 0;
  std::string error;  // why the last try failed; empty: it did not
  // The local file, for protocols that do not hand it back otherwise.
  std::optional<std::string> local_file;
  // Why nothing was transferred although nothing failed ("not-modified",
  // "already-there"); null otherwise.
  const char* skipped = nullptr;
};

struct retrieval_record {
  std::string url;                        // as the log shows it: never a password
  std::optional<std::string> final_url;   // after redirections, when there were any
  std::optional<std::string> local_file;  // where the body went
  double elapsed = 0;                     // seconds, from the first request to the end
  // "retrieved", "error", or why the URL was left alone: "not-modified",
  // "already-there", "robots", "rejected".
  const char* result = "retrieved";
  std::string detail;  // for a rejection: the rule that refused the URL
  transfer_facts facts;
};

// The record as one line of JSON, with its line feed. Strings that are not
// valid UTF-8 are written with every byte outside printable ASCII (and "%")
// percent-escaped, and named in an "escaped" list, so that the line is valid
// JSON whatever the server or the user chose as names.
std::string report_line(const retrieval_record& record);

// The report file, owned by the entry and handed to the code that finishes
// retrievals. Not copyable: one stream, flushed after each record.
class retrieval_report {
public:
  retrieval_report() = default;
  ~retrieval_report();
  retrieval_report(const retrieval_report&) = delete;
  retrieval_report& operator=(const retrieval_report&) = delete;

  // Opens (truncates) PATH; false with errno set when it cannot.
  [[nodiscard]] bool open(const char* path);
  bool is_open() const { return stream_ != nullptr; }
  // Writes and flushes one record; a write failure is reported once on the
  // log. The jobs of a run share the report: each record is one whole line.
  void write(const retrieval_record& record);

private:
  std::mutex lock_;
  std::FILE* stream_ = nullptr;
  bool failed_ = false;
};

}  // namespace drav
