// termhost_feed: a test tool that runs the console's output reader or request reader on records
// from standard input, so that tests in another language can compare them with their own. Not
// installed.
//
//   termhost_feed stream   each record is a piece of the router's output; one line out per record:
//                          {"events": [["line", text] | ["log", text] | ["received", {...}]],
//                           "tail": text, "plain": text}
//   termhost_feed json     each record is a request line; one line out per record:
//                          {"ok": true, "repr": text} or {"ok": false, "error": text}
// A record is its length in decimal, a line end, and that many bytes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/termhost/json.h"
#include "pkg/termhost/stream.h"
#include "pkg/termhost/text.h"

namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  termhost::AppendJSONString(out, s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "stream" && mode != "json") {
    std::fputs("usage: termhost_feed stream|json < records\n", stderr);
    return 2;
  }
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  termhost::StreamParser parser;
  termhost::UTF8Decoder decoder;
  std::string out;
  std::size_t at = 0;
  // Bounded by the input: every pass takes one record.
  while (at < in.size()) {
    std::size_t nl = in.find('\n', at);
    if (nl == std::string::npos) return 2;
    std::size_t len = std::stoul(in.substr(at, nl - at));
    std::string rec = in.substr(nl + 1, len);
    at = nl + 1 + len;
    if (mode == "json") {
      auto [v, err] = termhost::ParseJSON(rec);
      out += err ? termhost::JSONObject().Bool("ok", false).Str("error", err.Message()).Line()
                 : termhost::JSONObject().Bool("ok", true).Str("repr", v.Repr()).Line();
      continue;
    }
    std::vector<termhost::Event> events;
    parser.Feed(decoder.Decode(rec), events);
    std::string list = "[";
    for (const termhost::Event& e : events) {
      if (list.size() > 1) list += ", ";
      if (e.What == termhost::Event::Kind::Received) {
        const termhost::Received& m = e.Message;
        list += "[\"received\", " +
                termhost::JSONObject().Str("src", m.Src).Str("dst", m.Dst).Raw("ttl", m.TTL).Str("data", m.Data).Str(
                    "line", m.Line).Text() + "]";
      } else {
        list += std::string(e.What == termhost::Event::Kind::Line ? "[\"line\", " : "[\"log\", ") + jsonString(e.Text) + "]";
      }
    }
    out += termhost::JSONObject().Raw("events", list + "]").Str("tail", parser.Tail()).Str("plain", parser.TakePlain()).Line();
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
