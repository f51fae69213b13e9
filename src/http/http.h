// The HTTP retrieval loop: the HEAD phase, tries, resumption and
// time-stamping around the exchanges of one URL.
#pragma once

#include <optional>
#include <string>

#include "retrieve/result.h"

namespace drav {

struct run_context;

struct parsed_url;
struct transfer_facts;

// Retrieves URL completely (HEAD phase, tries, resumption). NEW_LOCATION
// receives a redirection target; LOCAL_FILE the local name on RR_OK.
// POST: the requests carry the POST body of the settings. NAMING_URL, when
// given, is the URL the local name is made from. FACTS,
// when given, receives what the last try learnt, for the report.
// AUTH_ORIGIN, when given, is the URL whose origin the user's credentials
// belong to; null: URL itself.
[[nodiscard]] retr_result
http_retrieve_loop(run_context& run, const parsed_url& url,
                   std::optional<std::string>* new_location, std::optional<std::string>* local_file,
                   const char* referer, int& flags, const parsed_url* proxy, bool post,
                   const parsed_url* naming_url = nullptr, transfer_facts* facts = nullptr,
                   const parsed_url* auth_origin = nullptr);

}  // namespace drav
