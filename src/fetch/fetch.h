// The URL driver: retrieves one URL of any scheme through the protocol that
// serves it, following redirections.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "retrieve/result.h"
#include "settings/settings.h"

namespace drav {

struct run_context;

struct parsed_url;
class retrieval_report;

// Asked, with the URL text a redirection leads to, before a fetch follows
// it: false leaves it unfollowed because another fetch of the same crawl
// already has that URL (or its local name) in hand.
using redirect_check = std::function<bool(const std::string& url_text)>;

// Retrieves one URL of any scheme, following redirections up to
// `maxredirect`. LOCAL_FILE receives the local name, FINAL_URL the URL text
// after redirections (none without any); either may be null. FLAGS may be
// null. RECURSIVE tells a call from the crawl: outside it the local name
// follows the URL given, not a redirection target (unless
// `trustservernames`).
// REPORT, when given, receives the record of the retrieval once it is over.
// AUTH_ORIGIN is the URL whose scheme, host and port the user's credentials
// belong to (a crawl's start); null: URL_TEXT itself, as for every URL of the
// command line and of an input file. CHECK, when given, is asked before each
// redirection is followed; one it refuses ends the fetch with RR_REDIRECTED,
// FINAL_URL set to where it led, and no record written (the caller, which
// takes the outcome from elsewhere, writes it).
[[nodiscard]] retr_result fetch_url(run_context& run, const char* url_text,
                                    std::optional<std::string>* local_file,
                                    std::optional<std::string>* final_url, const char* referer,
                                    int* flags, bool recursive, retrieval_report* report = nullptr,
                                    const parsed_url* auth_origin = nullptr,
                                    const redirect_check* check = nullptr);

// The proxy URL text for URL, or none.
std::optional<std::string> proxy_for_url(const options& set, const parsed_url& url);

// Whether URL_TEXT would go through a proxy (false when it does not parse).
bool url_uses_proxy(const options& set, const char* url_text);

}  // namespace drav
