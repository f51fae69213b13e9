// The local side of a download: opening the file a body goes into, the
// "Length:" line, and what the run has downloaded so far (counts, totals,
// the quota). Every body written to a named file is opened here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "retrieve/result.h"
#include "retrieve/run-context.h"

namespace drav {

// Whether a body may write over a file already at its local name: the
// names are kept (url.h) or everything goes to -O.
[[nodiscard]] bool local_name_reused(const options& set);

// The suffix of the name beside a file that a replacement for it is
// downloaded to: the old copy stays whole until the new one is complete.
inline constexpr std::string_view PART_SUFFIX = ".drav-part";

// NAME with PART_SUFFIX.
[[nodiscard]] std::string part_file_name(const std::string& name);

// The replacement of NAME an earlier run left beside it, when anything
// stands at its name (a planted object too: opening it is then refused);
// LENGTH is its size when it is a regular file, else -1; MTIME, when given,
// its time of last change then. Nothing is followed.
[[nodiscard]] std::optional<std::string> leftover_part_file(const options& set,
                                                            const std::string& name,
                                                            std::int64_t& length,
                                                            std::time_t* mtime = nullptr);

// Opens NAME for a body: appended to when APPEND (a resumed download),
// written over when local_name_reused() or CREATED_BEFORE (an earlier try of
// this download created it), else created exclusively, so that a file that
// appeared since the name was chosen is never written over. Makes the
// directories and rotates `backups` first. On failure the message is logged,
// RESULT is RR_FILE_APPEARED or RR_FILE_OPEN_ERROR and errno is kept.
// CREATED, when given, is set when the file was created exclusively.
// PART, when given, holds the replacement file already in use for NAME (the
// body goes there instead); when it holds none and the body would write
// over a file this run did not create, the replacement file is chosen,
// stored in PART and opened, and the old file is left alone: the caller
// puts the replacement in its place with commit_part_file once complete.
[[nodiscard]] std::FILE* open_body_file(const options& set, const std::string& name, bool append,
                                        bool created_before, retr_result& result,
                                        bool* created = nullptr,
                                        std::optional<std::string>* part = nullptr);

// Puts the complete replacement file PART in the place of NAME, rotating
// `backups` first. False when the rename fails, errno telling why.
[[nodiscard]] bool commit_part_file(const options& set, const std::string& part,
                                    const std::string& name);

// Opens NAME, a name the run chose, with open(2) FLAGS beneath the
// download directory: a symbolic link, FIFO or other planted object in the
// tree is refused (the message logged, errno kept), never written through.
// STDIO_MODE is the fdopen mode. Null on failure.
[[nodiscard]] std::FILE* open_tree_file(const options& set, const std::string& name, int flags,
                                        const char* stdio_mode);

// rename(2) and unlink(2) of names beneath the download directory, never
// through a link on the way; both names of a rename share their directory.
[[nodiscard]] int rename_in_tree(const options& set, const std::string& from,
                                 const std::string& to);
[[nodiscard]] int unlink_in_tree(const options& set, const std::string& name);

// Logs «Length: TOTAL (size), REMAINING remaining [TYPE]» at LOGL_VERBOSE.
// REMAINING < 0: not resumed. TYPE null: none. TOTAL < 0: UNKNOWN_TEXT
// instead of the numbers. TAIL ends the line (a newline, or a remark and one).
void log_length_line(std::int64_t total, std::int64_t remaining, const char* unknown_text,
                     const std::string* type, const char* tail);

// Counts one downloaded file of BYTES in TOTALS.
void count_download(run_totals& totals, std::int64_t bytes);

// Whether RUN has downloaded more than the `quota` allows.
[[nodiscard]] bool quota_exceeded(const run_context& run);

// Shifts NAME.1 .. NAME.(backups-1) up by one and renames NAME to NAME.1.
void rotate_backup_files(const options& set, const std::string& name);

}  // namespace drav
