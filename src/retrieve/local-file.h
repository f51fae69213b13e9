// The local side of a download: where bodies are written and what the run
// has written so far.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace drav {

// Process-wide values of the run; the protocol clients add to the counters.
extern FILE* document_stream;         // -O target, or null
extern bool document_stream_is_file;  // -O names a regular file
extern std::int64_t run_total_bytes;  // body bytes downloaded in this run
extern double run_total_seconds;      // seconds spent downloading bodies

// Shifts NAME.1 .. NAME.(backups-1) up by one and renames NAME to NAME.1.
void rotate_backup_files(const std::string& name);

}  // namespace drav
