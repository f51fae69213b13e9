/*
 * Builds the Authorization values that answer a server's 401 and keeps track of origins that asked
 * for Basic. After a 401, the exchange picks a challenge with auth_scheme_known and gets its
 * answer from authorization_value, which hands it to the Basic or the Digest builder. An origin
 * noted after a Basic challenge gets the credentials with its later requests at once, which saves
 * a round trip. The set of origins belongs to the caller; nothing is stored here.
 */
#include "http/http-auth.h"

#include <md5.h>

#include <memory>

#include "http/http-header.h"
#include "http/http-message.h"
#include "log/log.h"
#include "support/ascii.h"
#include "support/hashmap.h"
#include "support/text.h"

namespace drav {
namespace {

void append_md5_hex(std::string& out, std::string_view data)
{
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &ctx);
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    // High half first, so the byte 0xAF becomes "af". The digits must be lowercase because
    // digest_value hashes this text again: "AF" would give another response.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
}

std::string md5_hex(std::string_view data)
{
  std::string out;
  append_md5_hex(out, data);
  return out;
}

}  // namespace

bool auth_scheme_known(std::string_view value)
{
  for (std::string_view scheme : {std::string_view("Basic"), std::string_view("Digest")}) {
    // The size test comes first, so the index stays inside the view when the value is the bare
    // scheme name. "Basically" is refused, since an "a" follows the scheme.
    if (ascii_istarts_with(value, scheme) &&
        (value.size() == scheme.size() || c_isspace(value[scheme.size()])))
      return true;
  }
  return false;
}

std::string basic_value(std::string_view user, std::string_view password)
{
  // User "a" and password "b" are joined as "a:b" and give "Basic YTpi".
  std::string pair(user);
  pair += ':';
  pair += password;
  return "Basic " + encode_base64(pair);
}

namespace {

// VALUE as an HTTP quoted-string.
std::string quoted_string(std::string_view value)
{
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<std::string> digest_value(std::string_view challenge, std::string_view user,
                                        std::string_view password, std::string_view method,
                                        std::string_view path)
{
  std::optional<std::string> realm, opaque, nonce;
  // Skips the six letters of "Digest". A shorter challenge leaves nothing to parse and so ends
  // without an answer.
  std::string_view rest = challenge.size() >= 6 ? challenge.substr(6) : std::string_view();
  std::size_t pos = 0;
  header_param param;
  while (next_header_param(rest, pos, param, ',')) {
    if (param.name == "realm")
      realm = std::string(param.value);
    else if (param.name == "opaque")
      opaque = std::string(param.value);
    else if (param.name == "nonce")
      nonce = std::string(param.value);
  }
  if (!realm || !nonce)
    return std::nullopt;
  // The hashes take the user, realm and path unescaped; quoted_string serves only the header text
  // below.
  std::string a1 = md5_hex(std::string(user) + ':' + *realm + ':' + std::string(password));
  std::string a2 = md5_hex(std::string(method) + ':' + std::string(path));
  std::string response = md5_hex(a1 + ':' + *nonce + ':' + a2);
  // Every value goes out as a quoted string: a quote or backslash in a user
  // name or a server's realm must not end the value and add a parameter.
  std::string out = "Digest username=" + quoted_string(user) + ", realm=" + quoted_string(*realm) +
                    ", nonce=" + quoted_string(*nonce) + ", uri=" + quoted_string(path) +
                    ", response=\"" + response + "\"";
  // Sent back only when the challenge had one; it takes no part in the hashes.
  if (opaque)
    out += ", opaque=" + quoted_string(*opaque);
  return out;
}

std::optional<std::string> authorization_value(std::string_view challenge, std::string_view user,
                                               std::string_view password, std::string_view method,
                                               std::string_view path, bool& answered)
{
  // Set even when no answer can be built: the exchange then repeats the request once, and a second
  // 401 ends it instead of looping.
  answered = true;
  // One letter is enough because answer_challenge passes on only what auth_scheme_known accepted.
  if (!challenge.empty() && c_toupper(challenge.front()) == 'B')
    return basic_value(user, password);
  return digest_value(challenge, user, password, method, path);
}

namespace {

// Basic credentials learned for one origin must not travel, in clear text or
// at all, to another port or scheme of the same host name.
std::string origin_key(const parsed_url& url)
{
  // Host names are compared ignoring case.
  return copy_lowercase(std::string(scheme_table[url.scheme].prefix) + url.host + ":" +
                        std::to_string(url.port));
}

}  // namespace

bool send_basic_if_known(const shared_text_set& origins, const parsed_url& url,
                         std::string_view user, std::string_view password, http_request& req)
{
  std::string key = origin_key(url);
  if (origins.contains(key)) {
    debug_printf("Found `%s' in basic_authed_hosts.\n", key.c_str());
    http_request_put(req, "Authorization", basic_value(user, password));
    // build_request keeps this as basic_sent, so a Basic challenge that still comes back counts as
    // a refusal of these credentials.
    return true;
  }
  debug_printf("Host `%s' has not issued a general basic challenge.\n", key.c_str());
  return false;
}

void note_basic_authed_host(shared_text_set& origins, const parsed_url& url)
{
  std::string key = origin_key(url);
  if (origins.insert(key))
    debug_printf("Inserted `%s' into basic_authed_hosts\n", key.c_str());
}

}  // namespace drav
