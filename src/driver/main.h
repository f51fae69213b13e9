// Program entry and main flow, and the command-line options.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace drav {

// Process-wide values of the run; the protocol clients add to the counters.
extern std::string invoked_name;       // argv[0] after its last slash
extern FILE* document_stream;          // -O target, or null
extern bool document_stream_is_file;   // -O names a regular file
extern std::int64_t run_total_bytes;   // body bytes downloaded in this run
extern double run_total_seconds;       // seconds spent downloading bodies

// Runs one invocation and returns its exit status (0, 1 or 2).
int drav_main(int argc, char** argv);

}  // namespace drav
