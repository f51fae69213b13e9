// A directory listing of any content read by each of the three listing
// parsers (Unix, Windows NT, VMS) and as MLSD lines, then written as an HTML
// index. Properties: no entry has an empty name, and every link has a
// target, no size is negative; an MLSD name is never a path nor a dot name;
// nothing is kept of a line past the bound (stretched inputs, fuzz_support.h);
// a budget keeps the first entries of the whole parse.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "driver/init.h"
#include "ftp/ftp-basic.h"
#include "ftp/ftp-list.h"
#include "fuzz_support.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::memory_file file(input);
  static drav::url_ptr url = drav::url_from_text("ftp://127.0.0.1/dir/");
  // A fixed reference day keeps year-less dates reproducible.
  constexpr std::time_t now = 1700000000;
  for (int sys : {drav::FTP_SYS_UNIX, drav::FTP_SYS_WINNT, drav::FTP_SYS_VMS}) {
    drav::listing list = drav::ftp_parse_listing_at(file.path(), sys, now);
    for (const drav::listing_entry& e : list) {
      // Names of any bytes are the retrieval's to judge; only an empty
      // one would leave it nothing to judge.
      if (e.name.empty()) {
        std::fprintf(stderr, "parser %d\n", sys);
        fuzz::fail("a listing entry with an empty name", input);
      }
      if (e.kind == drav::ENTRY_LINK && !e.link_target)
        fuzz::fail("a link without a target", input);
      if (e.length < 0)
        fuzz::fail("a listing entry of negative size", input);
    }
    static_cast<void>(drav::ftp_write_index(drav::options(), nullptr, "/dev/null", *url, list));
    // A budget keeps the first entries of the whole parse, and says so
    // exactly when it left some out.
    drav::listing_budget budget{list.size() / 2};
    drav::listing head = drav::ftp_parse_listing_at(file.path(), sys, now, &budget);
    if (head.size() != list.size() / 2 || budget.cut != (list.size() > head.size()) ||
        !std::equal(head.begin(), head.end(), list.begin(),
                    [](const drav::listing_entry& a, const drav::listing_entry& b) {
                      return a.name == b.name && a.kind == b.kind;
                    }))
      fuzz::fail("a budget that kept other than the first entries", input);
  }
  drav::listing mlsd = drav::ftp_parse_mlsd(file.path());
  for (const drav::listing_entry& e : mlsd) {
    if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos)
      fuzz::fail("an MLSD entry whose name is no plain name", input);
    if (e.kind == drav::ENTRY_LINK && !e.link_target)
      fuzz::fail("an MLSD link without a target", input);
  }
  static_cast<void>(drav::ftp_write_index(drav::options(), nullptr, "/dev/null", *url, mlsd));

  // A line past the bound is skipped: nothing longer is ever kept.
  if (std::optional<std::string> big = fuzz::stretched(input, drav::LISTING_LINE_MAX)) {
    fuzz::memory_file long_file(*big);
    for (int sys : {static_cast<int>(drav::FTP_SYS_UNIX), -1}) {
      drav::listing list = sys < 0 ? drav::ftp_parse_mlsd(long_file.path())
                                   : drav::ftp_parse_listing_at(long_file.path(), sys, now);
      for (const drav::listing_entry& e : list)
        if (e.name.size() >= drav::LISTING_LINE_MAX ||
            (e.link_target && e.link_target->size() >= drav::LISTING_LINE_MAX))
          fuzz::fail("a name or link target from a line past the bound", input);
    }
  }
  return 0;
}
