// Cutting the router's output into lines, test messages and log lines.
#include "pkg/termhost/stream.h"

#include <optional>

#include "pkg/termhost/text.h"

namespace termhost {
namespace {

// A control sequence cut off at the end of a read is kept for the next one only while it is short.
constexpr std::size_t kHoldLimit = 64;

bool in(char c, char lo, char hi) { return c >= lo && c <= hi; }
bool isDigit(char c) { return in(c, '0', '9'); }
bool isControl(char c) { return in(c, '\x00', '\x08') || in(c, '\x0b', '\x1f') || c == '\x7f'; }

struct Match {
  std::size_t start, end;  // end is past the line end
};

// "Received test packet: Src: S, Dst: D, TTL:  N, Data:  TEXT\n" anywhere in a segment that ends
// with its only line end.
std::optional<Match> findReceived(std::string_view seg, Received& msg) {
  static constexpr std::string_view kHead = "Received test packet: Src: ";
  for (std::size_t at = seg.find(kHead); at != std::string_view::npos; at = seg.find(kHead, at + 1)) {
    std::size_t i = at + kHead.size();
    auto field = [&](std::string_view after, std::string& out) {
      std::size_t end = seg.find_first_of(",\n", i);
      if (end == std::string_view::npos || seg.substr(end, after.size()) != after) return false;
      out.assign(seg.substr(i, end - i));
      i = end + after.size();
      return true;
    };
    if (!field(", Dst: ", msg.Src) || !field(", TTL:  ", msg.Dst)) continue;
    std::size_t numStart = i;
    if (i < seg.size() && seg[i] == '-') i++;
    std::size_t digits = i;
    while (i < seg.size() && isDigit(seg[i])) i++;
    if (i == digits || seg.substr(i, 9) != ", Data:  ") continue;
    bool negative = seg[numStart] == '-';
    std::string_view num = seg.substr(digits, i - digits);
    while (num.size() > 1 && num[0] == '0') num.remove_prefix(1);
    msg.TTL = (negative && num != "0" ? "-" : "") + std::string(num);
    i += 9;
    std::size_t nl = seg.find('\n', i);  // the segment's last character
    msg.Data.assign(seg.substr(i, nl - i));
    msg.Line.assign(seg.substr(at, nl - at));
    return Match{at, nl + 1};
  }
  return std::nullopt;
}

// "YYYY/MM/DD hh:mm:ss LEVEL ...\n" anywhere in a segment, LEVEL one of the five the logger writes.
std::optional<Match> findLog(std::string_view seg) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  static constexpr std::string_view kLevels[] = {"debug ", " info ", " warn ", "error ", "fatal "};
  for (std::size_t at = 0; at + kShape.size() + 6 < seg.size() + 1; at++) {
    bool ok = true;
    for (std::size_t k = 0; k < kShape.size() && ok; k++) {
      char c = seg[at + k];
      ok = kShape[k] == 'd' ? isDigit(c) : c == kShape[k];
    }
    if (!ok) continue;
    std::string_view level = seg.substr(at + kShape.size(), 6);
    for (std::string_view l : kLevels) {
      if (level == l) return Match{at, seg.size()};
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t EscapeLength(std::string_view t, std::size_t at) {
  std::size_t n = t.size(), i = at + 1;
  if (i >= n) return 0;
  if (t[i] == '[') {
    std::size_t j = i + 1;
    while (j < n && in(t[j], '0', '?')) j++;
    while (j < n && in(t[j], ' ', '/')) j++;
    if (j < n && in(t[j], '@', '~')) return j + 1 - at;
  }
  if (t[i] == ']') {
    std::size_t j = i + 1;
    while (j < n && t[j] != '\x07' && t[j] != '\x1b') j++;
    if (j < n && t[j] == '\x07') return j + 1 - at;
    if (j + 1 < n && t[j] == '\x1b' && t[j + 1] == '\\') return j + 2 - at;
  }
  if ((t[i] == '(' || t[i] == ')' || t[i] == '*' || t[i] == '+') && i + 1 < n && in(t[i + 1], '0', '~')) {
    return i + 2 - at;
  }
  std::size_t j = i;
  while (j < n && in(t[j], ' ', '/')) j++;
  if (j < n && in(t[j], '0', '~')) return j + 1 - at;
  return 0;
}

std::string StreamParser::Clean(std::string_view in) {
  std::string text = std::move(rawHold);
  rawHold.clear();
  text.append(in);
  std::size_t last = text.rfind('\x1b');
  if (last != std::string::npos && EscapeLength(text, last) == 0 &&
      CountChars(std::string_view(text).substr(last)) < kHoldLimit) {
    rawHold = text.substr(last);
    text.resize(last);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      if (std::size_t len = EscapeLength(text, i)) {
        i += len;
        continue;
      }
    }
    if (!isControl(text[i])) out += text[i];
    i++;
  }
  return out;
}

std::string StreamParser::TakePlain() {
  std::string out;
  out.swap(plain);
  return out;
}

void StreamParser::Feed(std::string_view raw, std::vector<Event>& events) {
  std::string text = Clean(raw);
  plain += text;
  pending += text;
  std::size_t start = 0;  // pending before start has been handed out
  // Bounded by the text: each pass takes out a message or a log line, or cuts off a line.
  while (true) {
    std::size_t nl = pending.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view seg = std::string_view(pending).substr(start, nl + 1 - start);
    Received msg;
    if (auto m = findReceived(seg, msg)) {
      events.push_back({Event::Kind::Received, {}, std::move(msg)});
      pending.erase(start + m->start, m->end - m->start);
      continue;
    }
    if (auto m = findLog(seg)) {
      events.push_back({Event::Kind::Log, std::string(seg.substr(m->start, m->end - m->start - 1)), {}});
      pending.erase(start + m->start, m->end - m->start);
      continue;
    }
    events.push_back({Event::Kind::Line, std::string(seg.substr(0, seg.size() - 1)), {}});
    start = nl + 1;
  }
  pending.erase(0, start);
}

}  // namespace termhost
