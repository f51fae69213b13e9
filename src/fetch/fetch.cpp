/*
 * Retrieves one URL to its end, following redirections, and finds the proxy a URL should go
 * through. fetch_url loops once per hop: it picks the proxy for that hop's URL, hands the URL to
 * the HTTP or FTP code, and goes round again while the result is RR_REDIRECTED and a new location
 * was given. After the loop it registers a saved file, with its type, before writing the report
 * record. The flags and collected facts are shared by all hops.
 */
#include "fetch/fetch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ftp/ftp-walk.h"
#include "http/http.h"
#include "log/log.h"
#include "log/report.h"
#include "net/connect.h"
#include "net/host.h"
#include "retrieve/local-file.h"
#include "retrieve/registry.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "rules/accept.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/files.h"
#include "support/stopwatch.h"
#include "url/url.h"

namespace drav {
namespace {

// A saved file whose answer named no type counts as a style sheet by its
// name, so that conversion rewrites its links too.
bool css_like_name(std::string_view name)
{
  // The length test comes first because size() - 4 would wrap round on a shorter name.
  return name.size() >= 4 && ascii_iequals(name.substr(name.size() - 4), ".css");
}

// Parses the proxy for URL. Returns false (after the message) when it is
// unusable; PROXY stays null when no proxy applies.
bool choose_proxy(const options& set, const parsed_url& url, url_ptr& proxy)
{
  // A null PROXY with true means a direct connection, so callers must test the return value, not
  // the pointer.
  proxy.reset();
  std::optional<std::string> text = proxy_for_url(set, url);
  if (!text)
    return true;
  int error = 0;
  proxy = url_from_text(*text, &error);
  if (!proxy) {
    log_printf(LOGL_NORMAL, _("Error parsing proxy URL %s: %s.\n"), shown_url(*text).c_str(),
               url_error_text(error));
    return false;
  }
  // An https URL travels through a tunnel that a plain HTTP proxy opens.
  if (proxy->scheme != SCH_HTTP && (proxy->scheme != url.scheme || url.scheme == SCH_HTTPS)) {
    // An ftp proxy passes for an ftp URL, but not for an http one; an https proxy is refused even
    // for an https URL.
    log_printf(LOGL_NORMAL, _("Error in proxy URL %s: Must be HTTP.\n"), shown_url(*text).c_str());
    proxy.reset();
    return false;
  }
  return true;
}

}  // namespace

// Both output strings start out cleared. LOCAL_FILE is filled only when the loop ends normally;
// FINAL_URL needs a redirection, followed or refused by CHECK.
retr_result fetch_url(run_context& run, const char* url_text,
                      std::optional<std::string>* local_file, std::optional<std::string>* final_url,
                      const char* referer, int* flags_in, bool recursive, retrieval_report* report,
                      const parsed_url* auth_origin, const redirect_check* check)
{
  std::string current = url_text;
  if (local_file)
    local_file->reset();
  if (final_url)
    final_url->reset();
  int local_flags = 0;
  int& flags = flags_in ? *flags_in : local_flags;
  int error = 0;
  elapsed_timer clock = timer_create();
  transfer_facts facts;
  std::optional<std::string> name;
  int redirections = 0;
  url_ptr url = url_from_text(current, &error);
  const std::string shown = !report ? std::string()
                            : url   ? url_render(*url, URL_MASK_PASSWORD)
                                    : mask_url_password(current);
  // Every way out of here ends the URL's retrieval, and so writes its record.
  auto finish = [&](retr_result result) {
    if (!report)
      return result;
    retrieval_record record;
    record.url = shown;
    if (redirections > 0 && url)
      record.final_url = url_render(*url, URL_MASK_PASSWORD);
    // The FTP call below is not given `name`, so a file from there can be reported only through
    // facts.local_file.
    record.local_file = name ? name : result == RR_OK ? facts.local_file : std::nullopt;
    record.elapsed = timer_measure(clock);
    // This empties `facts`, so finish may run only once, after the last change to them.
    record.facts = std::move(facts);
    if (result == RR_OK) {
      record.result = record.facts.skipped ? record.facts.skipped : "retrieved";
    } else {
      record.result = "error";
      if (record.facts.error.empty())
        record.facts.error = result_error_text(result);
    }
    report->write(record);
    return result;
  };
  if (!url) {
    log_printf(LOGL_NORMAL, "%s: %s.\n", shown_url(current).c_str(), url_error_text(error));
    facts.error = url_error_text(error);
    return finish(RR_BAD_URL);
  }
  if (!referer && run.set.referer)
    referer = run.set.referer->c_str();

  // Outside a crawl the user named the URL, so the server must not choose
  // the local name through a redirection.
  bool in_crawl = recursive || run.set.recursive || run.set.pagerequisites;
  bool names_follow_server = in_crawl || run.set.trustservernames;
  url_ptr requested;
  retr_result result = RR_OK;
  for (;;) {
    url_ptr proxy;
    if (!choose_proxy(run.set, *url, proxy))
      return finish(RR_PROXY_ERROR);
    std::optional<std::string> new_location;
    // Null on the first hop in either case; after a redirection, the first URL is passed unless
    // names follow the server.
    const parsed_url* naming = names_follow_server ? nullptr : requested.get();
    const parsed_url* origin = auth_origin ? auth_origin : requested ? requested.get() : url.get();
    // An ftp URL behind an HTTP proxy is fetched by the HTTP code as well.
    if (scheme_is_http_family(url->scheme) || (proxy && proxy->scheme == SCH_HTTP)) {
      result = http_retrieve_loop(run, *url, &new_location, &name, referer, flags, proxy.get(),
                                  redirections == 0, naming, &facts, origin);
    } else {
      // An FTP URL reached through a redirection is neither recursed into nor globbed.
      bool first = redirections == 0;
      const bool users = run.set.authallhosts || same_origin(*url, *origin);
      result = ftp_retrieve_url(run, *url, flags, proxy.get(), recursive && first,
                                run.set.glob && first, &facts, users, naming);
    }
    if (result != RR_REDIRECTED)
      break;

    if (!new_location)
      return finish(RR_REDIRECTED);
    // A relative location is resolved against the hop that sent it, so this must precede the
    // change of `current`.
    std::string resolved = url_resolve_link(current, *new_location);
    url_ptr next = url_from_text(resolved, &error);
    if (!next) {
      log_printf(LOGL_NORMAL, "%s: %s.\n",
                 escape_unprintable_uri(shown_url(resolved).c_str()).c_str(),
                 url_error_text(error));
      facts.error = url_error_text(error);
      return finish(RR_REDIRECTED);
    }
    current = next->url;
    ++redirections;
    // With a limit of 20 the 21st redirection fails, and 0 refuses the first. `url` is still the
    // previous hop here, so that is the final URL recorded.
    if (redirections > run.set.maxredirect) {
      log_printf(LOGL_NORMAL, _("%d redirections exceeded.\n"), run.set.maxredirect);
      facts.error = "too many redirections";
      return finish(RR_WRONG_STATUS);
    }
    if (check && !(*check)(current)) {
      if (final_url)
        *final_url = current;
      // Leaves without finish, so no record is written; the caller gets the refused address
      // through FINAL_URL.
      return RR_REDIRECTED;
    }
    // Only the first URL is kept, for naming and as the default origin; later hops are replaced.
    if (redirections == 1)
      requested = std::move(url);
    url = std::move(next);
  }

  if (name && (flags & DT_RETRIEVED)) {
    run.registry.note_download(url->url, *name);
    if (redirections > 0 && url->url != url_text)
      run.registry.note_redirect(url_text, url->url);
    // The CSS flag wins over the HTML one, while a .css name counts only if the answer was not
    // flagged as HTML.
    if ((flags & DT_CSS) || (!(flags & DT_HTML) && css_like_name(*name)))
      run.registry.note_css(*name);
    else if (flags & DT_HTML)
      run.registry.note_html(*name);
  }
  if (redirections > 0 && final_url)
    *final_url = url->url;
  // Must come before `name` is moved out, since the record copies it.
  finish(result);
  if (local_file)
    *local_file = std::move(name);
  return result;
}

std::optional<std::string> proxy_for_url(const options& set, const parsed_url& url)
{
  if (!set.useproxy)
    return std::nullopt;
  if (!set.noproxy.empty() && ends_with_any(set.noproxy, url.host))
    return std::nullopt;
  std::optional<std::string> text;
  if (url.scheme == SCH_FTP) {
    // The setting goes before the environment. One set to an empty string still counts as set, so
    // the variable is not read and no proxy is used.
    text = set.ftpproxy;
    if (!text)
      if (const char* env = std::getenv("ftp_proxy"))
        text = env;
  } else if (url.scheme == SCH_HTTP) {
    text = set.httpproxy;
    if (!text)
      if (const char* env = std::getenv("http_proxy"))
        text = env;
  } else if (url.scheme == SCH_HTTPS) {
    text = set.httpsproxy;
    if (!text)
      if (const char* env = std::getenv("https_proxy"))
        text = env;
  }
  if (!text || text->empty())
    return std::nullopt;
  if (std::optional<std::string> expanded = url_expand_shorthand(*text)) {
    if (expanded->size() > 1023)
      expanded->resize(1023);
    return expanded;
  }
  return text;
}

bool url_uses_proxy(const options& set, const char* url_text)
{
  url_ptr url = url_from_text(url_text);
  // True means only that a proxy is configured: its text is not parsed here, and choose_proxy may
  // still reject it.
  return url && proxy_for_url(set, *url).has_value();
}

}  // namespace drav
