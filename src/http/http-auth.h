// Answers to authentication challenges: Basic and Digest, and the hosts
// known to want Basic before they ask.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/shared-set.h"
#include "url/url.h"

namespace drav {

struct http_request;

// True when VALUE begins with "Basic" or "Digest" followed by its end or
// whitespace.
bool auth_scheme_known(std::string_view value);

// "Basic " and the Base64 of «user:password».
std::string basic_value(std::string_view user, std::string_view password);

// The Digest answer to CHALLENGE, or none when realm or nonce is missing.
std::optional<std::string> digest_value(std::string_view challenge, std::string_view user,
                                        std::string_view password, std::string_view method,
                                        std::string_view path);

// The Authorization value for CHALLENGE (Basic or Digest); sets ANSWERED.
std::optional<std::string> authorization_value(std::string_view challenge, std::string_view user,
                                               std::string_view password, std::string_view method,
                                               std::string_view path, bool& answered);

// Puts Basic credentials when the origin of URL (scheme, host and port) is
// in ORIGINS, the run's record of the origins that issued a Basic challenge;
// returns whether it did.
bool send_basic_if_known(const shared_text_set& origins, const parsed_url& url,
                         std::string_view user, std::string_view password, http_request& req);

// Records in ORIGINS that the origin of URL answered with a Basic challenge.
void note_basic_authed_host(shared_text_set& origins, const parsed_url& url);

}  // namespace drav
