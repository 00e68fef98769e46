// The router's terminal output read as the console needs it: plain text for the log, lines of the
// shell's output, the test messages the router received and the log lines it printed from other
// threads, and what follows the last line end (the prompt and what is typed after it).
//
// Terminal control sequences (CSI, OSC, character set selection and the two-byte ones), carriage
// returns and the other control characters but the tab and the line end are taken out. A control
// sequence that a read cut off waits for the next piece of output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace termhost {

// A test message the router reports on its terminal.
struct Received {
  std::string Src, Dst;
  std::string TTL;   // the decimal digits as printed, leading zeros taken off
  std::string Data;
  std::string Line;  // the whole report, without its line end
};

struct Event {
  enum class Kind { Line, Received, Log };
  Kind What;
  std::string Text;  // Line: a line of output without its line end; Log: the log line
  Received Message;  // Received only
};

class StreamParser {
 public:
  // Takes decoded output as it comes and appends the events it completes, in order.
  void Feed(std::string_view text, std::vector<Event>& events);

  // The plain text after the last line end.
  const std::string& Tail() const { return pending; }

  // The text for the log file since the last call.
  std::string TakePlain();

  // Takes the control sequences and characters out of text (keeping a sequence cut off at its end
  // for the next call).
  std::string Clean(std::string_view text);

 private:
  std::string pending;  // cleaned text not yet cut into lines
  std::string rawHold;  // the start of a control sequence that has not ended yet
  std::string plain;
};

// The length of the control sequence that starts with the ESC at text[at], or 0 if none does.
std::size_t EscapeLength(std::string_view text, std::size_t at);

}  // namespace termhost
