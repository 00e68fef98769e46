// The link settings of one direction as one table. A row per setting says what it is called, what
// kind of value it takes, the range and unit, the fields of Settings it sets, its line in the help
// and an example; parsing a `set`, applying it, describing settings, the help texts and the JSON
// of `show` are all walked from the rows, so a new setting is a new row here (plus its field in
// Settings and its effect in model.cc). Pure text in, values out: no socket, no clock.
//
// Value syntax, shared by every row of a kind:
//   Percent   "5%", "0.25%": a decimal number and %, from the value's Min to Max (0 to 100)
//   Time      "20ms", "1.5ms", "500us", "2s" (a unit is required), a bare "0"; at most Max ms
//   Count     a decimal whole number from Min to Max
//   Rate      "1000pps", or bits per second of the IPv4 packets: "800bit", "512kbit", "10mbit",
//             "2gbit"; "off" or "0": no limit. 1 to 100,000,000 pps, Min to Max bit/s
//   Flag      no value: the row's name turns it on, its counterpart word ("up" for "down") off
//   Choice    one of two words; the first leaves the field false, the second sets it
// Numbers are decimal with an optional fraction; no sign, no exponent. Words are lower case here:
// the command reader folds them first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/linkproxy/model.h"

namespace linkproxy {

enum class ValueKind { Percent, Time, Count, Rate, Flag, Choice };  // Time: a duration

// A field of Settings, whatever its type.
using SettingsField = std::variant<bool Settings::*, double Settings::*, Duration Settings::*,
                                   std::uint32_t Settings::*, std::uint64_t Settings::*>;

// One value in a setting's words and the field it sets. Exactly the field of its kind is set
// (a rate has two: a rate in datagrams sets PPS and clears BPS, and the other way round).
struct SettingValue {
  ValueKind Kind = ValueKind::Percent;
  std::string_view Label{};    // names the value in errors: "loss", "burst (enter)", "reorder depth"
  std::string_view JSONKey{};  // its key in the JSON; a rate's keys are JSONKey + "_pps" and "_bps"
  std::string_view Keyword{};  // a word that comes before it ("depth"); empty: none
  bool Optional = false;     // may be left out; the field then keeps its value unless Default says
  std::optional<double> Default{};  // Percent: the fraction an omitted value sets
  double Min = 0, Max = 0;   // the range, in Unit (a rate's in bits per second)
  std::string_view Unit{};     // of Min, Max and of the value in the JSON: "%", "ms", "datagrams", "bit/s"
  std::string_view Words{};    // Choice: its two words, "ordered unordered"
  double Settings::*Fraction = nullptr;        // Percent: 5% is 0.05
  Duration Settings::*Time = nullptr;          // Duration
  std::uint32_t Settings::*Number = nullptr;   // Count
  bool Settings::*Switch = nullptr;            // Flag, Choice
  std::uint64_t Settings::*PPS = nullptr;      // Rate
  std::uint64_t Settings::*BPS = nullptr;      // Rate
};

struct SettingRow {
  std::string_view Name{};
  std::string_view Counterpart{};  // a word of its own that turns a flag off ("up"); empty: none
  std::string_view Syntax{};       // its forms as the help shows them, one per line
  std::string_view Example{};      // the words after the name in a `set` that changes it; "" for a flag
  std::string_view Help{};         // the help beside the first form; lines separated by \n
  std::string_view Hint{};         // added to the errors of its required values ("burst wants ...")
  // A switch the row's values turn on and "NAME off" turns off (burst); while it is off the row is
  // left out of Describe and its JSON object is null.
  bool Settings::*On = nullptr;
  std::string_view JSONObject{};   // the values go in an object under this key; empty: at the top
  std::vector<SettingValue> Values{};
};

// Every setting, in the order the help lists them. Built on first use, then only read.
std::span<const SettingRow> SettingTable();

// The table for other programs: a JSON array, one row per line, each
//   {"name", "kind" (percent, duration, count, rate, flag, or compound for more than one value),
//    "min", "max", "unit" (of the first value; null for a flag), "example", "help", "syntax" (the
//    forms), "counterpart", "json" (the keys in the JSON of show), "values": [{"label", "kind",
//    "min", "max", "unit", "default" (as in the JSON of show), "keyword", "optional", "json"}]}
std::string SettingTableJSON();

// The settings a `set` names: the values in Values, the fields they set in Named. The other
// fields of Values mean nothing.
struct Change {
  Settings Values;
  std::vector<SettingsField> Named;
};

// Reads the settings words of a `set` (lower case, after the direction) into c. All or nothing:
// the first bad word ends the reading with an error that says what was wanted, e.g.
// `loss: want a percentage from 0% to 100% such as 5%, got "5"`.
errors::Error ReadSettings(std::span<const std::string> words, Change& c);

// s with the change applied.
Settings Apply(Settings s, const Change& c);

// The settings as the `set` words that make them from none ("loss 5% delay 20ms"), or "none". The
// link's state (the flags) comes first, then the rows in table order.
std::string Describe(const Settings& s);

// The settings as a JSON object, in the same order as Describe: probabilities in percent, times in
// milliseconds, rates per second.
std::string SettingsJSON(const Settings& s);

// The keys a row fills at the top of the JSON of show, in order ("rate_pps", "rate_bps"; "burst").
std::vector<std::string> JSONKeys(const SettingRow& row);

// The help lines of the settings: each row's first form with its help beside it.
std::string SettingsHelp();

// The names a `set` takes, counterparts after their flags: "loss, burst, ..., down" + last + "up".
std::string SettingNames(std::string_view last);

// Shared value syntax for the command reader: a decimal whole number (no sign), and a word in quotes.
std::optional<std::uint64_t> ParseWhole(std::string_view s);
std::string Quoted(std::string_view s);

}  // namespace linkproxy
