// The URLs of an input file (-i): a plain list or the links of an HTML page,
// each fetched or crawled as the settings ask.
#pragma once

#include "retrieve/result.h"

namespace drav {

struct run_context;

class retrieval_report;

// Retrieves every URL listed in FILE (as HTML when HTML is set). Returns the
// last result; COUNT receives the number of links found.
// REPORT, when given, gets a record for each URL.
[[nodiscard]] retr_result retrieve_url_file(run_context& run, const char* file, bool html,
                                            int* count, retrieval_report* report = nullptr);

}  // namespace drav
