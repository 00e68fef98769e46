// The console's requests: one JSON text a line, read strictly. A request that does not read gets
// an error that says where, by character position, in the words the lab's scripts use for their
// own JSON errors ("Expecting ',' delimiter: line 1 column 7 (char 6)"). Besides plain JSON the
// reader takes NaN, Infinity and -Infinity, a leading byte order mark and integers of up to 4300
// digits; a key given twice keeps its first place and its last value.
//
// Replies are written with ", " and ": " between items and every character outside printable
// ASCII escaped (text.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace termhost {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, String, Array, Object };

  Kind Type() const { return kind; }
  bool IsNumber() const { return kind == Kind::Bool || kind == Kind::Int || kind == Kind::Float; }
  // The number as a double (true is 1; an integer too large for a double is infinite).
  double Number() const;
  bool BoolValue() const { return boolean; }
  // The text of a string (UTF-8), or the digits of an integer ("-12").
  const std::string& Text() const { return text; }
  const std::vector<Value>& Items() const { return items; }
  // The member's value, or nullptr.
  const Value* Get(std::string_view key) const;

  // The value as the lab's scripts print it in messages: None, True, 12, 2.5, inf, 'text',
  // [1, 'a'], {'op': 'x'}.
  std::string Repr() const;

  static Value Null() { return Value(Kind::Null); }
  static Value Bool(bool b);
  static Value Int(std::string digits);
  static Value Float(double d);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items);
  // Members in order; a key given twice keeps its first place and takes the last value.
  static Value Object(std::vector<std::pair<std::string, Value>> members);

 private:
  explicit Value(Kind k) : kind(k) {}
  void appendRepr(std::string& out) const;

  Kind kind;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;                 // Array
  std::vector<std::string> keys;            // Object: keys[i] names items[i]
};

// Reads one request line (without its line end). The error's message is the whole reason, as
// "Expecting value: line 1 column 1 (char 0)".
errors::Result<Value> ParseJSON(std::string_view line);

// A JSON object being written: {"key": value, ...} in the order the members are added.
class JSONObject {
 public:
  JSONObject& Str(std::string_view key, std::string_view value);
  JSONObject& Int(std::string_view key, long long value);
  JSONObject& Bool(std::string_view key, bool value);
  JSONObject& Null(std::string_view key);
  // value is JSON text already (a number, an object, a list).
  JSONObject& Raw(std::string_view key, std::string_view value);
  // The object with a line end.
  std::string Line() const;
  // The object without a line end.
  std::string Text() const;

 private:
  void key(std::string_view k);
  std::string body;
};

// A JSON list of strings.
std::string JSONStrings(const std::vector<std::string>& items);

}  // namespace termhost
