// A strict reader of one JSON text, with errors that give the reason and the character position,
// and a writer of the console's replies.
#include "pkg/termhost/json.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "pkg/termhost/text.h"

namespace termhost {
namespace {

// Integers are kept as their digits; longer ones are refused, as the lab's scripts refuse them.
constexpr std::size_t kMaxIntDigits = 4300;
// Arrays and objects nested deeper than this are refused.
constexpr int kMaxDepth = 500;

// Only these four characters count as space between tokens; a form feed or vertical tab stops
// skipSpace, so it ends in an error at that character.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point of at most U+10FFFF, the largest a surrogate pair can form, in one to
// four bytes; U+00E9 gives 0xC0|3 and 0x80|0x29, the bytes C3 A9.
void appendUTF8(std::string& out, std::uint32_t c) {
  // Surrogates are written in their three-byte form like any other code point below U+10000.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Recursive-descent reader over a borrowed view of the text: each reading method takes the index
// to start at, stores the value in out and the index just past it in next, and returns false on
// the first error, which every caller passes straight up. The reason and byte position wait in the
// fields below until failure() builds the message.
class Reader {
 public:
  explicit Reader(std::string_view doc) : s(doc) {}

  // Reads one value with only JSON space around it; for "01" the number stops after the 0, next is
  // 1 and not the end, so the result is Extra data at char 1.
  errors::Result<Value> Document() {
    std::size_t at = skipSpace(0), next = 0;
    Value v = Value::Null();
    if (!value(at, v, next, 0)) return {Value::Null(), failure()};
    next = skipSpace(next);
    if (next != s.size()) {
      fail("Extra data", next);
      return {Value::Null(), failure()};
    }
    return {std::move(v), {}};
  }

 private:
  std::size_t skipSpace(std::size_t i) const {
    while (i < s.size() && isSpace(s[i])) i++;
    return i;
  }

  // Records the reason and byte offset and returns false, so a caller can end with return
  // fail(...).
  bool fail(const char* what, std::size_t at) {
    message = what;
    pos = at;
    located = true;
    return false;
  }

  errors::Error failure() const {
    if (!located) return errors::Plain(message);
    // pos is a byte offset; counting the characters before it gives the position in characters, so
    // in "é" x the x at byte 5 is reported as char 4. The line is always given as 1.
    std::size_t ch = CountChars(s.substr(0, pos));
    return errors::Plain(message + ": line 1 column " + std::to_string(ch + 1) + " (char " + std::to_string(ch) + ")");
  }

  // substr clamps at the end of the text, so a word cut short there compares unequal instead of
  // reading past it; i must not exceed the text's size.
  bool literal(std::size_t i, std::string_view word) const { return s.substr(i, word.size()) == word; }

  bool value(std::size_t i, Value& out, std::size_t& next, int depth) {
    if (i >= s.size()) return fail("Expecting value", i);
    char c = s[i];
    switch (c) {
      case '"': {
        std::string text;
        if (!string(i + 1, text, next)) return false;
        out = Value::String(std::move(text));
        return true;
      }
      case '{':
      case '[':
        // depth counts the arrays and objects already open around this one, 0 for the top value,
        // so 500 levels read and the 501st bracket is refused; this error carries no position.
        if (depth >= kMaxDepth) {
          message = "nested too deeply";
          located = false;
          return false;
        }
        return c == '{' ? object(i + 1, out, next, depth + 1) : array(i + 1, out, next, depth + 1);
      case 'n':
        // A letter that starts no literal, as in tru, breaks out to Expecting value at that
        // letter.
        if (!literal(i, "null")) break;
        out = Value::Null(), next = i + 4;
        return true;
      case 't':
        if (!literal(i, "true")) break;
        out = Value::Bool(true), next = i + 4;
        return true;
      case 'f':
        if (!literal(i, "false")) break;
        out = Value::Bool(false), next = i + 5;
        return true;
      case 'N':
        if (!literal(i, "NaN")) break;
        out = Value::Float(std::numeric_limits<double>::quiet_NaN()), next = i + 3;
        return true;
      case 'I':
        if (!literal(i, "Infinity")) break;
        out = Value::Float(std::numeric_limits<double>::infinity()), next = i + 8;
        return true;
      case '-':
        if (literal(i, "-Infinity")) {
          out = Value::Float(-std::numeric_limits<double>::infinity()), next = i + 9;
          return true;
        }
        return number(i, out, next);
      default:
        if (isDigit(c)) return number(i, out, next);
        break;
    }
    return fail("Expecting value", i);
  }

  // Takes the longest prefix that fits JSON's number grammar and leaves the rest to the caller: no
  // digit is taken after a leading 0, a dot needs a digit after it and an exponent needs digits,
  // so 01 reads as 0 and 1.e5 and 1e+ as 1, each ending in Extra data at char 1. A fraction or
  // exponent makes a float; otherwise the digits are kept as text.
  bool number(std::size_t start, Value& out, std::size_t& next) {
    std::size_t i = start, n = s.size();
    // value calls this only at a minus sign or a digit, so s[start] exists.
    if (s[i] == '-') i++;
    if (i < n && s[i] >= '1' && s[i] <= '9') {
      while (i < n && isDigit(s[i])) i++;
    } else if (i < n && s[i] == '0') {
      i++;
    } else {
      return fail("Expecting value", start);
    }
    bool isFloat = false;
    if (i + 1 < n && s[i] == '.' && isDigit(s[i + 1])) {
      isFloat = true;
      i += 2;
      while (i < n && isDigit(s[i])) i++;
    }
    // The e is taken only with something after it; in 1e+ the sign is not taken because nothing
    // follows it, no digit is read, and the index goes back to the e.
    if (i + 1 < n && (s[i] == 'e' || s[i] == 'E')) {
      std::size_t eStart = i++;
      if (i + 1 < n && (s[i] == '-' || s[i] == '+')) i++;
      while (i < n && isDigit(s[i])) i++;
      if (isDigit(s[i - 1])) {
        isFloat = true;
      } else {
        i = eStart;  // not an exponent after all
      }
    }
    std::string text(s.substr(start, i - start));
    next = i;
    if (isFloat) {
      // strtod gives infinity for a value beyond the double range, so 1e400 reads as inf.
      out = Value::Float(std::strtod(text.c_str(), nullptr));
      return true;
    }
    // The sign does not count toward the limit: 4300 digits read and 4301 are refused, with or
    // without a minus.
    std::size_t digits = text.size() - (text[0] == '-');
    if (digits > kMaxIntDigits) {
      message = "Exceeds the limit (4300 digits) for integer string conversion: value has " + std::to_string(digits) +
                " digits; use sys.set_int_max_str_digits() to increase the limit";
      located = false;
      return false;
    }
    // An integer -0 is stored as 0.
    out = Value::Int(text == "-0" ? "0" : std::move(text));
    return true;
  }

  // i is just after the opening quote.
  bool string(std::size_t i, std::string& out, std::size_t& next) {
    // begin is the opening quote, where an unterminated string is reported; bytes of 0x80 and
    // above are copied unchanged, ParseJSON having checked them as UTF-8 first.
    std::size_t begin = i - 1, n = s.size();
    // Bounded: every pass moves i on.
    while (true) {
      std::size_t j = i;
      while (j < n && s[j] != '"' && s[j] != '\\' && static_cast<unsigned char>(s[j]) >= 0x20) j++;
      if (j >= n) return fail("Unterminated string starting at", begin);
      out.append(s.substr(i, j - i));
      if (s[j] == '"') {
        next = j + 1;
        return true;
      }
      // The run stopped at a byte below 0x20, a raw tab or line end included, which a JSON string
      // may not hold.
      if (s[j] != '\\') return fail("Invalid control character at", j);
      j++;
      if (j >= n) return fail("Unterminated string starting at", begin);
      char e = s[j];
      if (e != 'u') {
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        std::size_t k = kFrom.find(e);
        // Each escape letter in kFrom maps to the byte at the same index of kTo; an unknown letter
        // is reported at its backslash, char 2 in "a\x".
        if (k == std::string_view::npos) return fail("Invalid \\escape", j - 1);
        out += kTo[k];
        i = j + 1;
        continue;
      }
      std::size_t first = j + 1, end = first + 4;
      if (end >= n) return fail("Invalid \\uXXXX escape", j);
      std::uint32_t c = 0;
      for (std::size_t k = first; k < end; k++) {
        int h = hexValue(s[k]);
        if (h < 0) return fail("Invalid \\uXXXX escape", j);
        c = c << 4 | static_cast<std::uint32_t>(h);
      }
      if (c >= 0xD800 && c <= 0xDBFF && end + 6 < n && s[end] == '\\' && s[end + 1] == 'u') {
        std::uint32_t c2 = 0;
        for (std::size_t k = end + 2; k < end + 6; k++) {
          int h = hexValue(s[k]);
          if (h < 0) return fail("Invalid \\uXXXX escape", end + 1);
          c2 = c2 << 4 | static_cast<std::uint32_t>(h);
        }
        // If the second escape is no low surrogate, end stays before it, the lone high surrogate
        // is written as three bytes and the next pass reads the second escape on its own.
        if (c2 >= 0xDC00 && c2 <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10 | (c2 - 0xDC00));
          end += 6;
        }
      }
      appendUTF8(out, c);
      i = end;
    }
  }

  // Reads members in text order and leaves duplicate keys to Value::Object; a comma must be
  // followed by a quoted key, so {"a":1,} fails at the closing brace, char 7. On success i stands
  // on the closing brace and next is just past it.
  bool object(std::size_t i, Value& out, std::size_t& next, int depth) {
    std::vector<std::pair<std::string, Value>> members;
    std::size_t n = s.size();
    i = skipSpace(i);
    if (i >= n || s[i] != '}') {
      // Bounded: every pass reads a member or fails.
      while (true) {
        if (i >= n || s[i] != '"') return fail("Expecting property name enclosed in double quotes", i);
        std::string key;
        if (!string(i + 1, key, i)) return false;
        i = skipSpace(i);
        if (i >= n || s[i] != ':') return fail("Expecting ':' delimiter", i);
        i = skipSpace(i + 1);
        Value v = Value::Null();
        // value's start is a copy, so i can also receive the index past the value.
        if (!value(i, v, i, depth)) return false;
        members.emplace_back(std::move(key), std::move(v));
        i = skipSpace(i);
        if (i < n && s[i] == '}') break;
        if (i >= n || s[i] != ',') return fail("Expecting ',' delimiter", i);
        i = skipSpace(i + 1);
      }
    }
    next = i + 1;
    out = Value::Object(std::move(members));
    return true;
  }

  // Same shape as object: a trailing comma leaves value at the bracket, so [1,] is Expecting value
  // at char 3, and [1 2] stops at the 2 with Expecting ',' delimiter.
  bool array(std::size_t i, Value& out, std::size_t& next, int depth) {
    std::vector<Value> items;
    std::size_t n = s.size();
    i = skipSpace(i);
    if (i >= n || s[i] != ']') {
      // Bounded: every pass reads an item or fails.
      while (true) {
        Value v = Value::Null();
        if (!value(i, v, i, depth)) return false;
        items.push_back(std::move(v));
        i = skipSpace(i);
        if (i < n && s[i] == ']') break;
        if (i >= n || s[i] != ',') return fail("Expecting ',' delimiter", i);
        i = skipSpace(i + 1);
      }
    }
    next = i + 1;
    out = Value::Array(std::move(items));
    return true;
  }

  // Borrowed: the text must outlive the Reader, as it does within ParseJSON.
  std::string_view s;
  std::string message;
  std::size_t pos = 0;
  bool located = false;  // the message takes the position
};

}  // namespace

// Bools give 1 or 0 and integers go through strtod of their digits; null, strings, arrays and
// objects give 0.
double Value::Number() const {
  switch (kind) {
    case Kind::Bool: return boolean ? 1 : 0;
    case Kind::Int: return std::strtod(text.c_str(), nullptr);
    case Kind::Float: return number;
    default: return 0;
  }
}

// Linear search over the keys, which Object keeps unique; only Object fills keys, so on any other
// value the result is nullptr.
const Value* Value::Get(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); i++) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

Value Value::Bool(bool b) {
  Value v(Kind::Bool);
  v.boolean = b;
  return v;
}

Value Value::Int(std::string digits) {
  Value v(Kind::Int);
  v.text = std::move(digits);
  return v;
}

Value Value::Float(double d) {
  Value v(Kind::Float);
  v.number = d;
  return v;
}

Value Value::String(std::string s) {
  Value v(Kind::String);
  v.text = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v(Kind::Array);
  v.items = std::move(items);
  return v;
}

// A key seen before has its value replaced in place and no entry added: a 1, b 2, a 3 gives keys
// a, b and items 3, 2. Each member is compared with every earlier key, so the time grows with the
// square of the member count.
Value Value::Object(std::vector<std::pair<std::string, Value>> members) {
  Value v(Kind::Object);
  for (auto& [k, val] : members) {
    std::size_t i = 0;
    while (i < v.keys.size() && v.keys[i] != k) i++;
    if (i < v.keys.size()) {
      v.items[i] = std::move(val);
    } else {
      v.keys.push_back(std::move(k));
      v.items.push_back(std::move(val));
    }
  }
  return v;
}

std::string Value::Repr() const {
  std::string out;
  appendRepr(out);
  return out;
}

// Writes None, True and False, integer digits as stored, and strings and object keys through
// AppendQuoted, with ", " between items and ": " after each key.
void Value::appendRepr(std::string& out) const {
  switch (kind) {
    case Kind::Null: out += "None"; return;
    case Kind::Bool: out += boolean ? "True" : "False"; return;
    case Kind::Int: out += text; return;
    case Kind::Float: out += ShortestDouble(number); return;
    case Kind::String: AppendQuoted(out, text); return;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < items.size(); i++) {
        if (i) out += ", ";
        items[i].appendRepr(out);
      }
      out += ']';
      return;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < items.size(); i++) {
        if (i) out += ", ";
        AppendQuoted(out, keys[i]);
        out += ": ";
        items[i].appendRepr(out);
      }
      out += '}';
      return;
  }
}

errors::Result<Value> ParseJSON(std::string_view line) {
  // The UTF-8 check runs on the raw line, byte order mark included, so a bad byte gives the
  // codec's message with a byte position before any JSON is read.
  if (errors::Error err = CheckUTF8(line)) return {Value::Null(), err};
  // The mark is dropped before reading, so character positions in errors count from after it.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  return Reader(line).Document();
}

// An empty body means no member yet: the first key opens the brace and later ones add the
// separator; Text supplies the closing brace.
void JSONObject::key(std::string_view k) {
  body += body.empty() ? "{" : ", ";
  AppendJSONString(body, k);
  body += ": ";
}

JSONObject& JSONObject::Str(std::string_view k, std::string_view value) {
  key(k);
  AppendJSONString(body, value);
  return *this;
}

JSONObject& JSONObject::Int(std::string_view k, long long value) {
  key(k);
  body += std::to_string(value);
  return *this;
}

JSONObject& JSONObject::Bool(std::string_view k, bool value) {
  key(k);
  body += value ? "true" : "false";
  return *this;
}

JSONObject& JSONObject::Null(std::string_view k) {
  key(k);
  body += "null";
  return *this;
}

// value is appended with no check, so the caller must pass valid JSON text.
JSONObject& JSONObject::Raw(std::string_view k, std::string_view value) {
  key(k);
  body += value;
  return *this;
}

// body never holds the closing brace, so Text and Line can be called more than once and members
// can be added between calls.
std::string JSONObject::Text() const { return body.empty() ? "{}" : body + "}"; }

std::string JSONObject::Line() const { return Text() + "\n"; }

// Items are escaped as Str escapes them; an empty list gives [].
std::string JSONStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); i++) {
    if (i) out += ", ";
    AppendJSONString(out, items[i]);
  }
  return out + "]";
}

}  // namespace termhost
