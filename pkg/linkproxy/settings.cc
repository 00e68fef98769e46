// The table of link settings and everything walked from it: reading the words of a `set`,
// applying a change, the canonical text, the JSON of show, the help lines and the table's own JSON.
#include "pkg/linkproxy/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace linkproxy {
namespace {

// The rate kind's range in datagrams per second; its range in bits per second is the row's.
constexpr double kMinRatePPS = 1, kMaxRatePPS = 100e6;
// The help column: where the help of a setting starts, two spaces after a longer form.
constexpr std::size_t kHelpColumn = 30;

// Min and Max are in percent (0 to 100) while the field holds a fraction, so "5%" passes the range
// as 5 and is stored as 0.05.
SettingValue percent(std::string_view label, std::string_view key, double Settings::*field) {
  return {.Kind = ValueKind::Percent, .Label = label, .JSONKey = key, .Min = 0, .Max = 100, .Unit = "%",
          .Fraction = field};
}

// Min and Max are in milliseconds; parseDuration scales them by 1e6 to compare against
// nanoseconds, so the cap is 60000ms, which wanted() writes as "60s".
SettingValue duration(std::string_view label, std::string_view key, Duration Settings::*field) {
  return {.Kind = ValueKind::Time, .Label = label, .JSONKey = key, .Min = 0, .Max = 60'000, .Unit = "ms",
          .Time = field};
}

// Min and Max here bound the whole number itself; an empty unit makes wanted() say "whole number"
// instead of "number of ...".
SettingValue count(std::string_view label, std::string_view key, std::uint32_t Settings::*field, double min,
                   double max, std::string_view unit) {
  return {.Kind = ValueKind::Count, .Label = label, .JSONKey = key, .Min = min, .Max = max, .Unit = unit,
          .Number = field};
}

// The table. Its order is the order of the help; Describe and the JSON put the flags first.
const std::vector<SettingRow>& rows() {
  // A function-local static, so the table is built on the first call and every later caller gets
  // the same vector and the same row addresses, which ReadSettings compares in its seen list.
  static const std::vector<SettingRow> table{
      {.Name = "loss",
       .Syntax = "loss P",
       .Example = "5%",
       .Help = "independent loss (in the good state when burst is on)",
       .Values = {percent("loss", "loss", &Settings::Loss)}},
      {.Name = "burst",
       .Syntax = "burst ENTER EXIT [BAD]\nburst off",
       .Example = "1% 25% 80%",
       .Help = "bursty loss, two states: per datagram good->bad with ENTER,\n"
               "bad->good with EXIT, lost with BAD in the bad state (default 100%)",
       .Hint = "burst wants ENTER EXIT [BAD] or off",
       .On = &Settings::Burst,
       .JSONObject = "burst",
       .Values = {percent("burst (enter)", "enter", &Settings::BurstEnter),
                  percent("burst (exit)", "exit", &Settings::BurstExit),
                  [] {
                    // The bad-state loss is the one value with a Default: "burst 1% 25%" stores
                    // 1.0 here, so leaving BAD out sets 100% instead of keeping the old value.
                    SettingValue bad = percent("burst (bad-state loss)", "loss", &Settings::BurstLoss);
                    bad.Optional = true;
                    bad.Default = 1.0;
                    return bad;
                  }()}},
      {.Name = "delay",
       .Syntax = "delay T",
       .Example = "20ms",
       .Help = "fixed delay",
       .Values = {duration("delay", "delay_ms", &Settings::Delay)}},
      {.Name = "jitter",
       .Syntax = "jitter T [ordered|unordered]",
       .Example = "5ms unordered",
       .Help = "delay varies uniformly within +-T; ordered (the default)\n"
               "never lets a datagram overtake an earlier one",
       .Values = {duration("jitter", "jitter_ms", &Settings::Jitter),
                  {.Kind = ValueKind::Choice, .Label = "jitter order", .JSONKey = "jitter_reorders",
                   .Optional = true, .Words = "ordered unordered", .Switch = &Settings::JitterReorders}}},
      {.Name = "duplicate",
       .Syntax = "duplicate P",
       .Example = "1%",
       .Help = "send a datagram twice",
       .Values = {percent("duplicate", "duplicate", &Settings::Duplicate)}},
      {.Name = "reorder",
       .Syntax = "reorder P [depth N]",
       .Example = "2% depth 3",
       .Help = "hold a datagram back until N later ones went out (N 1..1000,\n"
               "default 1; at most 100 ms)",
       .Values = {percent("reorder", "reorder", &Settings::Reorder),
                  [] {
                    // Keyword and Optional without Default: when "depth" does not follow, readRow
                    // skips this value and ReorderDepth keeps whatever it held.
                    SettingValue depth = count("reorder depth", "reorder_depth", &Settings::ReorderDepth, 1, 1000, "");
                    depth.Keyword = "depth";
                    depth.Optional = true;
                    return depth;
                  }()}},
      {.Name = "rate",
       .Syntax = "rate R | rate off",
       .Example = "1mbit",
       .Help = "rate limit, R = Npps, Nbit, Nkbit, Nmbit or Ngbit (per second,\n"
               "bits of the IPv4 packets)",
       .Values = {{.Kind = ValueKind::Rate, .Label = "rate", .JSONKey = "rate", .Min = 8, .Max = 1e12,
                   .Unit = "bit/s", .PPS = &Settings::RatePPS, .BPS = &Settings::RateBPS}}},
      {.Name = "queue",
       .Syntax = "queue N",
       .Example = "50",
       .Help = "datagrams the rate limit queues (1..100000, default 1000)",
       .Values = {count("queue", "queue", &Settings::QueueLimit, 1, 100'000, "datagrams")}},
      {.Name = "down",
       .Counterpart = "up",
       .Syntax = "down | up",
       .Help = "drop everything / relay again",
       .Values = {{.Kind = ValueKind::Flag, .Label = "down", .JSONKey = "down", .Switch = &Settings::Down}}},
  };
  return table;
}

// Only the down row qualifies: one value of kind Flag, which readRow sets from the word alone
// without reading any further words.
bool isFlag(const SettingRow& row) { return row.Values.size() == 1 && row.Values[0].Kind == ValueKind::Flag; }

// The rows in the order of Describe and the JSON: the link's state first, then the impairments.
std::vector<const SettingRow*> outputOrder() {
  std::vector<const SettingRow*> out;
  // Two passes over the table, flags first, so "down" leads; within each pass the table order
  // holds.
  for (bool flags : {true, false}) {
    for (const SettingRow& row : rows()) {
      if (isFlag(row) == flags) out.push_back(&row);
    }
  }
  return out;
}

// ---- value syntax ---------------------------------------------------------------------------

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check comes first so that substr never starts before the beginning of s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A plain decimal number: digits with at most one '.', at least one digit, nothing else.
std::optional<double> parseDecimal(std::string_view s) {
  // The scan rejects a sign, an exponent and a second dot before from_chars sees the text, so
  // "1e3", "-1" and "1.2.3" all fail, and so do "" and "." for lack of a digit.
  bool digit = false, dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A partial read such as a trailing dot left unconsumed, or a value that does not come out
  // finite, is treated as no number.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// "5%" -> 0.05
std::optional<double> parsePercent(std::string_view s, const SettingValue& v) {
  // The % is required: a bare "5" fails here, and that is the message shown in the header's
  // example.
  if (!endsWith(s, "%")) return std::nullopt;
  auto x = parseDecimal(s.substr(0, s.size() - 1));
  // The range check uses percent, before dividing: "150%" fails against Max 100, while "0.25%"
  // passes and comes back as 0.0025.
  if (!x || *x < v.Min || *x > v.Max) return std::nullopt;
  return *x / 100;
}

std::optional<Duration> parseDuration(std::string_view s, const SettingValue& v) {
  // A bare "0" is the only unitless duration accepted; "20" without a unit matches no suffix and
  // falls through to nullopt.
  if (s == "0") return Duration(0);
  struct Unit { const char* suffix; double ns; };
  // "ms" and "us" before "s", which ends them both.
  for (const Unit& u : {Unit{"ms", 1e6}, Unit{"us", 1e3}, Unit{"s", 1e9}}) {
    if (!endsWith(s, u.suffix)) continue;
    auto x = parseDecimal(s.substr(0, s.size() - std::string_view(u.suffix).size()));
    if (!x) return std::nullopt;
    // Rounded to whole nanoseconds: "1.5ms" is 1.5 * 1e6 = 1500000 ns, and "0.0004us" rounds to 0
    // ns, which still passes Min 0.
    double ns = std::round(*x * u.ns);
    if (ns < v.Min * 1e6 || ns > v.Max * 1e6) return std::nullopt;
    return Duration(static_cast<std::int64_t>(ns));
  }
  return std::nullopt;
}

struct rateValue {
  std::uint64_t pps = 0, bps = 0;
};

std::optional<rateValue> parseRate(std::string_view s, const SettingValue& v) {
  // Both "off" and "0" give pps 0 and bps 0, which is how the rest of the file represents no
  // limit.
  if (s == "off" || s == "0") return rateValue{};
  if (endsWith(s, "pps")) {
    auto x = parseDecimal(s.substr(0, s.size() - 3));
    // The datagram range is fixed by the constants, not by the row's Min and Max, which are in
    // bits; "1.5pps" rounds to 2.
    if (!x || *x < kMinRatePPS || *x > kMaxRatePPS) return std::nullopt;
    return rateValue{static_cast<std::uint64_t>(std::llround(*x)), 0};
  }
  struct Unit { const char* suffix; double bits; };
  // "kbit", "mbit" and "gbit" are tried before "bit", which ends all three; "512kbit" is 512 * 1e3
  // = 512000 bit/s, inside 8 to 1e12.
  for (const Unit& u : {Unit{"kbit", 1e3}, Unit{"mbit", 1e6}, Unit{"gbit", 1e9}, Unit{"bit", 1}}) {
    if (!endsWith(s, u.suffix)) continue;
    auto x = parseDecimal(s.substr(0, s.size() - std::string_view(u.suffix).size()));
    if (!x) return std::nullopt;
    double bps = std::round(*x * u.bits);
    if (bps < v.Min || bps > v.Max) return std::nullopt;
    return rateValue{0, static_cast<std::uint64_t>(bps)};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parseCount(std::string_view s, const SettingValue& v) {
  auto n = ParseWhole(s);
  // ParseWhole already rejects signs, fractions and values past uint64; the row's range bounds the
  // result, so the cast to 32 bits keeps it whole (queue at most 100000).
  if (!n || static_cast<double>(*n) < v.Min || static_cast<double>(*n) > v.Max) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// The choice's two words.
std::pair<std::string_view, std::string_view> choiceWords(const SettingValue& v) {
  std::size_t space = v.Words.find(' ');
  // "ordered unordered" gives ("ordered", "unordered"); a Words without a space gives an empty
  // second word.
  return {v.Words.substr(0, space), space == std::string_view::npos ? "" : v.Words.substr(space + 1)};
}

// Whether an optional value without a keyword is there: the next word has the value's form.
bool looksLike(const SettingValue& v, std::string_view word) {
  switch (v.Kind) {
    case ValueKind::Percent: return endsWith(word, "%");
    // Only the two words of the choice count, so "jitter 5ms delay 20ms" leaves "delay" for the
    // next setting.
    case ValueKind::Choice: return word == choiceWords(v).first || word == choiceWords(v).second;
    case ValueKind::Time:
    case ValueKind::Count:
    // Only a leading digit is checked here; whether the whole word parses is left to storeValue,
    // so a malformed value still fails with this value's error.
    case ValueKind::Rate: return !word.empty() && word[0] >= '0' && word[0] <= '9';
    case ValueKind::Flag: return false;
  }
  return false;
}

// ---- text of values -------------------------------------------------------------------------

std::string num(double v) { return fmt::format("{:g}", v); }

// A number in a message or in the table's JSON: whole numbers in full (1000000000000, not 1e+12).
std::string exact(double v) {
  // Whole numbers below 1e15 are printed as integers, so 1e12 comes out as 1000000000000; anything
  // else goes through {:g}.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return num(v);
}

// Six significant digits as num() gives them, but never with an exponent, which no value's syntax
// takes: 0.00001, not 1e-05.
std::string plain(double v) {
  if (v == 0 || !std::isfinite(v)) return num(v);
  // Decimals so that six significant digits remain: for 0.25, floor(log10) is -1 and digits is 6,
  // giving "0.250000" and then "0.25"; for 1234567 digits is -1 and the clamp makes it 0.
  int digits = 6 - 1 - static_cast<int>(std::floor(std::log10(std::fabs(v))));
  std::string out = fmt::format("{:.{}f}", v, std::clamp(digits, 0, 400));
  if (out.find('.') != std::string::npos) {
    // Trailing zeros are cut only after a dot, so "1500" keeps its zeros while "5.00000" becomes
    // "5." and then "5".
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

std::string pct(double fraction) { return plain(fraction * 100) + "%"; }

double ms(Duration d) { return static_cast<double>(d.count()) / 1e6; }

std::string durationText(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0";
  // The largest unit that divides evenly: 20000000 ns is "20ms" and 1500000 ns is "1500us"; the
  // result is text that parseDuration reads back to the same count.
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format("{}us", ns / 1'000);
  // A count below whole microseconds, such as 1500 ns, is written as "1.5us", which parseDuration
  // rounds back to 1500 ns.
  return plain(static_cast<double>(ns) / 1e3) + "us";
}

std::string rateText(std::uint64_t pps, std::uint64_t b) {
  // A nonzero pps wins; otherwise the largest unit that divides the bits evenly: 1500000 is not
  // whole in mbit, so it is "1500kbit".
  if (pps != 0) return fmt::format("{}pps", pps);
  if (b % 1'000'000'000 == 0) return fmt::format("{}gbit", b / 1'000'000'000);
  if (b % 1'000'000 == 0) return fmt::format("{}mbit", b / 1'000'000);
  if (b % 1'000 == 0) return fmt::format("{}kbit", b / 1'000);
  return fmt::format("{}bit", b);
}

// What a value wants, for its error message; nothing: the words ran out before it.
std::string wanted(const SettingValue& v, bool nothing) {
  // With nothing, the message omits the range; a word that was given but failed also gets the
  // range, such as "from 0% to 100%".
  switch (v.Kind) {
    case ValueKind::Percent:
      if (nothing) return "a percentage such as 5%";
      return fmt::format("a percentage from {}% to {}% such as 5%", exact(v.Min), exact(v.Max));
    case ValueKind::Time:
      if (nothing) return "a duration such as 20ms";
      return fmt::format("a duration with its unit (us, ms, s) up to {} such as 20ms",
                         std::fmod(v.Max, 1000) == 0 ? exact(v.Max / 1000) + "s" : exact(v.Max) + "ms");
    case ValueKind::Count: {
      std::string noun = v.Unit.empty() ? "whole number" : "number of " + std::string(v.Unit);
      return fmt::format("a {} from {} to {}", noun, exact(v.Min), exact(v.Max));
    }
    case ValueKind::Rate:
      // Both lower bounds are named because a rate may be given either way: 1pps, or the row's Min
      // of 8bit.
      return fmt::format("off or a rate such as 1000pps, 512kbit, 10mbit (at least {}pps or {}bit)", exact(kMinRatePPS),
                         exact(v.Min));
    case ValueKind::Flag:
    case ValueKind::Choice: break;
  }
  return "a value";
}

// The fields a value sets.
std::vector<SettingsField> fieldsOf(const SettingValue& v) {
  switch (v.Kind) {
    case ValueKind::Percent: return {v.Fraction};
    case ValueKind::Time: return {v.Time};
    case ValueKind::Count: return {v.Number};
    // A rate owns two fields, so comparing it with Settings{} or copying it involves both.
    case ValueKind::Rate: return {v.PPS, v.BPS};
    case ValueKind::Flag:
    case ValueKind::Choice: return {v.Switch};
  }
  return {};
}

bool sameField(const SettingsField& f, const Settings& a, const Settings& b) {
  // The lambda is instantiated once per member-pointer type of the variant, and it compares that
  // field in a and b.
  return std::visit([&](auto m) { return a.*m == b.*m; }, f);
}

// Whether Describe and the JSON show the row: its switch is on, or its first value is not the
// value it has in Settings{}.
bool shown(const SettingRow& row, const Settings& s) {
  // A row with a switch follows it alone, so "burst off" hides the row even though its percentages
  // keep their values.
  if (row.On != nullptr) return s.*row.On;
  static const Settings none;
  // Only the first value decides: jitter 0 with "unordered" is not shown; for a rate, either field
  // being nonzero is enough.
  for (const SettingsField& f : fieldsOf(row.Values.front())) {
    if (!sameField(f, s, none)) return true;
  }
  return false;
}

// The value as Describe writes it after the row's name; empty: nothing to write.
std::string describeValue(const SettingValue& v, const Settings& s) {
  std::string text;
  switch (v.Kind) {
    case ValueKind::Percent: text = pct(s.*v.Fraction); break;
    case ValueKind::Time: text = durationText(s.*v.Time); break;
    case ValueKind::Count: text = fmt::format("{}", s.*v.Number); break;
    case ValueKind::Rate: text = rateText(s.*v.PPS, s.*v.BPS); break;
    // The choice writes only its second word, "unordered", and only when the switch is set, so
    // "jitter 5ms" stands for ordered.
    case ValueKind::Choice: return s.*v.Switch ? std::string(choiceWords(v).second) : "";  // the first is the default
    case ValueKind::Flag: return "";
  }
  // A keyword value always carries its keyword, so the reorder row reads "reorder 2% depth 1" even
  // at the default depth.
  return v.Keyword.empty() ? text : std::string(v.Keyword) + " " + text;
}

std::string jsonValue(const SettingValue& v, const Settings& s) {
  switch (v.Kind) {
    // Fractions go out as percent and times as milliseconds through {:g}: 0.05 becomes "loss":5
    // and 20ms becomes "delay_ms":20.
    case ValueKind::Percent: return fmt::format("\"{}\":{}", v.JSONKey, num(s.*v.Fraction * 100));
    case ValueKind::Time: return fmt::format("\"{}\":{}", v.JSONKey, num(ms(s.*v.Time)));
    case ValueKind::Count: return fmt::format("\"{}\":{}", v.JSONKey, s.*v.Number);
    // Both rate keys are always written, one of them 0: "rate_pps":0,"rate_bps":1000000 for 1mbit.
    case ValueKind::Rate: return fmt::format("\"{0}_pps\":{1},\"{0}_bps\":{2}", v.JSONKey, s.*v.PPS, s.*v.BPS);
    case ValueKind::Flag:
    case ValueKind::Choice: return fmt::format("\"{}\":{}", v.JSONKey, s.*v.Switch ? "true" : "false");
  }
  return "";
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // A text without a newline yields one line, and a trailing newline yields a final empty line;
  // the callers index the first element, which is always present.
  while (true) {
    std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string jsonStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    // The opening bracket alone is one character, so a longer string means an item has already
    // been written and needs a comma.
    if (out.size() > 1) out += ',';
    out += jsonString(item);
  }
  return out + "]";
}

// The keys a value fills in the JSON of show.
std::vector<std::string> jsonKeys(const SettingValue& v) {
  // Mirrors the two keys jsonValue writes for a rate, so the table's "json" lists match the JSON
  // of show.
  if (v.Kind == ValueKind::Rate) return {std::string(v.JSONKey) + "_pps", std::string(v.JSONKey) + "_bps"};
  return {std::string(v.JSONKey)};
}

const char* kindName(ValueKind k) {
  switch (k) {
    case ValueKind::Percent: return "percent";
    case ValueKind::Time: return "duration";
    case ValueKind::Count: return "count";
    case ValueKind::Rate: return "rate";
    case ValueKind::Flag: return "flag";
    case ValueKind::Choice: return "choice";
  }
  return "";
}

// "min", "max" and "unit" of a value: null for those without a range.
std::string jsonRange(const SettingValue& v) {
  // Flags and choices have no range, so the three keys are still present but set to null, which
  // keeps every value object with the same keys.
  if (v.Kind == ValueKind::Flag || v.Kind == ValueKind::Choice) return "\"min\":null,\"max\":null,\"unit\":null";
  return fmt::format("\"min\":{},\"max\":{},\"unit\":{}", exact(v.Min), exact(v.Max), jsonString(v.Unit));
}

// The value in Settings{} as the JSON of show gives it; null for a rate (no limit).
std::string jsonDefault(const SettingValue& v) {
  static const Settings none;
  // The rate's default would be two keys, so a single null stands for no limit.
  if (v.Kind == ValueKind::Rate) return "null";
  std::string kv = jsonValue(v, none);
  // Everything after the first colon of `"key":value` is kept, so the default reads exactly as
  // show would write it.
  return kv.substr(kv.find(':') + 1);
}

std::string valueTableJSON(const SettingValue& v) {
  std::string out = fmt::format(
      "{{\"label\":{},\"kind\":\"{}\",{},\"default\":{},\"keyword\":{},\"optional\":{},\"json\":{}",
      jsonString(v.Label), kindName(v.Kind), jsonRange(v), jsonDefault(v),
      v.Keyword.empty() ? "null" : jsonString(v.Keyword), v.Optional ? "true" : "false",
      jsonStrings(jsonKeys(v)));
  if (v.Kind == ValueKind::Rate) {
    // A rate's Min and Max are in bits per second, so the datagram bounds are added as keys of
    // their own.
    out += fmt::format(",\"min_pps\":{},\"max_pps\":{}", exact(kMinRatePPS), exact(kMaxRatePPS));
  }
  if (v.Kind == ValueKind::Choice) out += ",\"words\":" + jsonString(v.Words);
  return out + "}";
}

// Reads a `set`'s words one at a time.
class wordReader {
 public:
  explicit wordReader(std::span<const std::string> words) : w(words) {}
  bool More() const { return i < w.size(); }
  // Next consumes the word; Peek below does not, which readRow needs in order to test a keyword or
  // an optional value before taking it.
  std::optional<std::string_view> Next() {
    if (i >= w.size()) return std::nullopt;
    return std::string_view(w[i++]);
  }
  std::optional<std::string_view> Peek() const {
    // At the end Peek gives nullopt, which compares unequal to any word, so a comparison with
    // "off" or a keyword is simply false.
    if (i >= w.size()) return std::nullopt;
    return std::string_view(w[i]);
  }

 private:
  std::span<const std::string> w;
  std::size_t i = 0;
};

template <typename T>
void put(Change& c, T Settings::*field, T value) {
  // The value alone is not enough: Apply copies only fields listed in Named, so each stored value
  // is recorded here too.
  c.Values.*field = value;
  c.Named.push_back(field);
}

// Parses one value's word into c; false when it is not a value of the kind.
bool storeValue(const SettingValue& v, std::string_view word, Change& c) {
  switch (v.Kind) {
    case ValueKind::Percent: {
      auto x = parsePercent(word, v);
      if (x) put(c, v.Fraction, *x);
      return x.has_value();
    }
    case ValueKind::Time: {
      auto x = parseDuration(word, v);
      if (x) put(c, v.Time, *x);
      return x.has_value();
    }
    case ValueKind::Count: {
      auto x = parseCount(word, v);
      if (x) put(c, v.Number, *x);
      return x.has_value();
    }
    case ValueKind::Rate: {
      auto x = parseRate(word, v);
      if (!x) return false;
      // Both fields are recorded, so "rate 1000pps" zeroes BPS on Apply and a bit rate zeroes PPS.
      put(c, v.PPS, x->pps);  // one kind of rate replaces the other
      put(c, v.BPS, x->bps);
      return true;
    }
    case ValueKind::Choice:
      // Any word that reaches this case was accepted by looksLike, so only the second word needs
      // testing; the first sets false.
      put(c, v.Switch, word == choiceWords(v).second);
      return true;
    case ValueKind::Flag: return true;
  }
  return false;
}

// One value of a row: its word (after the keyword, if any) into c.
errors::Error readValue(wordReader& r, const SettingValue& v, std::string_view hint, Change& c) {
  std::optional<std::string_view> word = r.Next();
  if (word && storeValue(v, *word, c)) return {};
  // The message names what was wanted and what arrived: "delay" with no word gives "delay: want a
  // duration such as 20ms, got nothing".
  std::string msg = fmt::format("{}: want {}, got {}", v.Label, wanted(v, !word), word ? Quoted(*word) : "nothing");
  if (!hint.empty()) msg += "; " + std::string(hint);
  return errors::New(msg);
}

// A row's words after its name (word: the name or the counterpart that chose the row).
errors::Error readRow(wordReader& r, const SettingRow& row, std::string_view word, Change& c) {
  if (isFlag(row)) {
    // The word that chose the row decides: "down" stores true and the counterpart "up" stores
    // false.
    put(c, row.Values[0].Switch, word == row.Name);
    return {};
  }
  // "burst off" consumes "off" and stores only the switch, so the burst percentages keep their
  // values for a later "burst" to overwrite.
  if (row.On != nullptr && r.Peek() == "off") {
    (void)r.Next();
    put(c, row.On, false);
    return {};
  }
  for (const SettingValue& v : row.Values) {
    if (!v.Keyword.empty()) {
      // A keyword value is only read when its keyword is next; otherwise it is skipped and its
      // field is not named.
      if (r.Peek() != v.Keyword) continue;
      (void)r.Next();
    } else if (v.Optional) {
      std::optional<std::string_view> next = r.Peek();
      if (!next || !looksLike(v, *next)) {
        // Only a Percent with a Default is filled in: "burst 1% 25%" stores enter 0.01, exit 0.25
        // and bad loss 1.0.
        if (v.Default && v.Fraction != nullptr) put(c, v.Fraction, *v.Default);
        continue;
      }
    }
    // Only required values carry the row's hint, so a missing ENTER adds "; burst wants ENTER EXIT
    // [BAD] or off" but a bad depth does not.
    bool required = !v.Optional && v.Keyword.empty();
    if (errors::Error err = readValue(r, v, required ? row.Hint : "", c)) return err;
  }
  // Reached only after every value was read, so a burst row with an error never turns the switch
  // on.
  if (row.On != nullptr) put(c, row.On, true);
  return {};
}

}  // namespace

std::span<const SettingRow> SettingTable() { return rows(); }

errors::Error ReadSettings(std::span<const std::string> words, Change& c) {
  if (words.empty()) return errors::New("set: want at least one setting after the direction");
  wordReader r(words);
  std::vector<const SettingRow*> seen;
  while (r.More()) {
    // Each pass starts at a setting name; readRow consumes that row's value words, so the next
    // Next() is the following name.
    std::string_view name = *r.Next();
    const SettingRow* row = nullptr;
    for (const SettingRow& candidate : rows()) {
      // A word matches a row's name or its counterpart, so "up" finds the down row and gets the
      // same seen check.
      if (name == candidate.Name || (!candidate.Counterpart.empty() && name == candidate.Counterpart)) row = &candidate;
    }
    if (row == nullptr) return errors::New("unknown setting " + Quoted(name) + " (want " + SettingNames(" or ") + ")");
    // A repeated row is an error: "loss 1% loss 2%" gives "loss: given twice", and "down up" gives
    // "down or up: give one, once".
    if (std::find(seen.begin(), seen.end(), row) != seen.end()) {
      if (!row->Counterpart.empty()) {
        return errors::New(fmt::format("{} or {}: give one, once", row->Name, row->Counterpart));
      }
      return errors::New(std::string(name) + ": given twice");
    }
    seen.push_back(row);
    if (errors::Error err = readRow(r, *row, name, c)) return err;
  }
  return {};
}

Settings Apply(Settings s, const Change& c) {
  // Only the named fields are copied from Values, in the order they were stored; any other field
  // of s is left as it was.
  for (const SettingsField& f : c.Named) std::visit([&](auto m) { s.*m = c.Values.*m; }, f);
  return s;
}

std::string Describe(const Settings& s) {
  std::string out;
  for (const SettingRow* row : outputOrder()) {
    if (!shown(*row, s)) continue;
    // Rows are joined by single spaces and each value follows its row's name: "down loss 5% delay
    // 20ms", and "burst 1% 25% 100%" for burst.
    if (!out.empty()) out += ' ';
    out += row->Name;
    for (const SettingValue& v : row->Values) {
      std::string text = describeValue(v, s);
      if (!text.empty()) out += " " + text;
    }
  }
  // No row differs from Settings{} and no switch is on, so the text is "none" rather than empty.
  return out.empty() ? "none" : out;
}

std::string SettingsJSON(const Settings& s) {
  std::string out;
  auto add = [&out](const std::string& item) {
    out += out.empty() ? "{" : ",";
    out += item;
  };
  for (const SettingRow* row : outputOrder()) {
    // Every row is written whether shown or not; top-level rows always give their keys, such as
    // "loss":0.
    if (row->JSONObject.empty()) {
      for (const SettingValue& v : row->Values) add(jsonValue(v, s));
      continue;
    }
    std::string inner;
    for (const SettingValue& v : row->Values) inner += (inner.empty() ? "" : ",") + jsonValue(v, s);
    // An object row is null while hidden: "burst":null, or
    // "burst":{"enter":1,"exit":25,"loss":100} when on.
    add(fmt::format("\"{}\":{}", row->JSONObject, shown(*row, s) ? "{" + inner + "}" : "null"));
  }
  return out + "}";
}

std::string SettingsHelp() {
  std::string out;
  for (const SettingRow& row : rows()) {
    std::vector<std::string_view> forms = lines(row.Syntax), help = lines(row.Help);
    std::string first = "  " + std::string(forms[0]);
    // Padding reaches the help column when the form leaves room for two spaces: "  loss P" is 8
    // characters and is padded to 30; a form past 28 characters gets just two spaces.
    first.append(first.size() + 2 <= kHelpColumn ? kHelpColumn - first.size() : 2, ' ');
    out += first + std::string(help[0]) + "\n";
    // Later help lines start at the column; later forms such as "burst off" follow the help lines
    // on their own lines.
    for (std::size_t i = 1; i < help.size(); ++i) out += std::string(kHelpColumn, ' ') + std::string(help[i]) + "\n";
    for (std::size_t i = 1; i < forms.size(); ++i) out += "  " + std::string(forms[i]) + "\n";
  }
  return out;
}

std::string SettingNames(std::string_view last) {
  std::vector<std::string_view> names;
  for (const SettingRow& row : rows()) {
    names.push_back(row.Name);
    if (!row.Counterpart.empty()) names.push_back(row.Counterpart);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only the last join uses last: SettingNames(" or ") ends "..., queue, down or up".
    if (i > 0) out += i + 1 == names.size() ? last : ", ";
    out += names[i];
  }
  return out;
}

std::string SettingTableJSON() {
  std::string out = "[\n";
  for (const SettingRow& row : rows()) {
    const SettingValue& lead = row.Values.front();
    std::vector<std::string> forms, values;
    for (std::string_view f : lines(row.Syntax)) forms.emplace_back(f);
    for (const SettingValue& v : row.Values) values.push_back(valueTableJSON(v));
    std::string help;
    for (std::string_view l : lines(row.Help)) help += (help.empty() ? "" : " ") + std::string(l);
    // The initial "[\n" is two characters, so anything longer means a row was written before this
    // one.
    if (out.size() > 2) out += ",\n";
    out += fmt::format(
        "{{\"name\":{},\"kind\":\"{}\",{},\"example\":{},\"help\":{},\"syntax\":{},\"counterpart\":{},\"json\":{},"
        "\"values\":[{}]}}",
        jsonString(row.Name), row.Values.size() == 1 ? kindName(lead.Kind) : "compound", jsonRange(lead),
        jsonString(row.Example), jsonString(help), jsonStrings(forms),
        row.Counterpart.empty() ? "null" : jsonString(row.Counterpart), jsonStrings(JSONKeys(row)),
        fmt::join(values, ","));
  }
  return out + "\n]\n";
}

std::vector<std::string> JSONKeys(const SettingRow& row) {
  // An object row fills one key at the top of the JSON of show; other rows list their values' keys
  // in order, so jitter gives "jitter_ms" then "jitter_reorders".
  if (!row.JSONObject.empty()) return {std::string(row.JSONObject)};
  std::vector<std::string> keys;
  for (const SettingValue& v : row.Values) {
    std::vector<std::string> k = jsonKeys(v);
    keys.insert(keys.end(), k.begin(), k.end());
  }
  return keys;
}

std::optional<std::uint64_t> ParseWhole(std::string_view s) {
  // An empty word gives no number; from_chars on unsigned takes neither a sign nor trailing text,
  // and it fails on a value past uint64.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Quoted(std::string_view s) {
  // Built piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about "\"" + std::string(s).
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

}  // namespace linkproxy
