/*
 * Checks the JSON line written for each retrieval, first against exact text for a full and a
 * nearly empty record, then by having Python's parser read back awkward names. The second test
 * writes the report lines to one file and the hex of the original bytes to another; the script
 * prints hex in the same layout, so a single string comparison covers each name in its three
 * fields.
 */
#include "log/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_files.h"

namespace drav {
namespace {

using test::temp_dir;

TEST(Report, LineCarriesEveryField)
{
  retrieval_record r;
  r.url = "http://h/a";
  r.final_url = "http://h/b";
  r.local_file = "b";
  r.elapsed = 1.2345;
  r.facts.status = 200;
  r.facts.bytes_received = 10;
  r.facts.bytes_saved = 25;
  r.facts.content_length = 10;
  r.facts.tries = 2;
  EXPECT_EQ(report_line(r),
            "{\"url\":\"http://h/a\",\"final_url\":\"http://h/b\",\"file\":\"b\","
            "\"result\":\"retrieved\",\"status\":200,\"bytes_received\":10,\"bytes_saved\":25,"
            "\"content_length\":10,\"elapsed\":1.235,\"tries\":2,\"error\":null}\n");
  // Unset names, status and length become null while the counters stay 0. The detail key appears
  // only when it is set, so the first record lacks it.
  retrieval_record empty;
  empty.url = "x";
  empty.result = "rejected";
  empty.detail = "depth";
  EXPECT_EQ(report_line(empty),
            "{\"url\":\"x\",\"final_url\":null,\"file\":null,\"result\":\"rejected\","
            "\"status\":null,\"bytes_received\":0,\"bytes_saved\":0,\"content_length\":null,"
            "\"elapsed\":0.000,\"tries\":0,\"error\":null,\"detail\":\"depth\"}\n");
}

// Every line must parse as JSON and give the names back: a parser that is
// not ours reads them, byte for byte after undoing the percent escapes.
TEST(Report, HostileNamesRoundTripThroughAJsonParser)
{
  const std::vector<std::string> names = {
      "plain",
      "quote\" backslash\\ slash/",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f control",
      "new\nline\r\ttab",
      "caf\xc3\xa9 \xe2\x80\xa8 sep \xf0\x9f\x98\x80",
      "latin1 caf\xe9",
      "overlong \xc0\xaf and surrogate \xed\xa0\x80",
      "cut \xe2\x82",
      "100% \xff\"",
      "}{\"url\":\"injected\"}",
  };
  temp_dir dir;
  std::string lines_path = dir / "report.jsonl";
  std::string hex_path = dir / "expected";
  {
    // Both streams close at the end of this block, which flushes the files before Python opens
    // them.
    std::ofstream lines(lines_path, std::ios::binary);
    std::ofstream hex(hex_path, std::ios::binary);
    for (const std::string& n : names) {
      retrieval_record r;
      r.url = "http://h/" + n;
      r.local_file = n;
      r.facts.error = n;
      lines << report_line(r);
      // Same order as the script's url, file and error.
      for (const std::string& field : {r.url, n, n}) {
        for (unsigned char c : field) {
          char b[3];
          std::snprintf(b, sizeof b, "%02x", c);
          hex << b;
        }
        hex << ' ';
      }
      hex << '\n';
    }
  }
  // Splitting on '\n' alone matters: splitlines() would also break at the U+2028 in one of the
  // names.
  std::string script =
      "import json, sys, urllib.parse\n"
      "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
      "    r = json.loads(line)\n"
      "    out = []\n"
      "    for k in ('url', 'file', 'error'):\n"
      "        v = r[k]\n"
      "        b = urllib.parse.unquote_to_bytes(v) if k in r.get('escaped', []) "
      "else v.encode('utf-8')\n"
      "        out.append(b.hex())\n"
      "    print(' '.join(out) + ' ')\n";
  std::string script_path = dir / "check.py";
  std::ofstream(script_path) << script;
  // With standard error merged in, a Python traceback shows up in the failed comparison.
  std::string command = "/usr/bin/python3 " + script_path + " " + lines_path + " 2>&1";
  std::string got;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      got.append(buf, n);
    pclose(p);
  }
  EXPECT_EQ(got, test::read_file(hex_path));
}

}  // namespace
}  // namespace drav
