/*
 * Holds a single stack in a file-level pointer for the shell commands and the received-test-packet
 * printer. RegisterCommands must run before any command, since every command reads that pointer.
 * The up, down and send commands check their argument count, print usage to the console and return
 * an error; otherwise they pass straight through to the stack. Received payloads go through
 * EscapeControlBytes and are printed in one console write.
 */
#include "pkg/commands/ip_commands.h"

#include <fmt/format.h>

#include <memory>

#include "pkg/console/console.h"
#include "pkg/strutil/strutil.h"

namespace commands {
namespace {

// Set once by RegisterCommands before the shell runs; only read afterwards.
weftnet::Weftnet* stackRef = nullptr;

// Moves the name, command and help text into a newly made shared CommandInfo and hands it to the
// shell.
void add(repl::Repl& shell, std::string name, repl::ReplCommand cmd, std::string info) {
  shell.RegisterCommand(std::make_shared<repl::CommandInfo>(repl::CommandInfo{std::move(name), std::move(cmd), std::move(info)}));
}

}  // namespace

void RegisterCommands(weftnet::Weftnet& stack, repl::Repl& shell) {
  // Stored first, because each command below dereferences it with no check.
  stackRef = &stack;
  add(shell, "li", ListInterfacesCommand, "List interfaces");
  add(shell, "lr", ListRoutesCommand, "List routes");
  add(shell, "ln", ListNeighborsCommand, "List available neighbors");
  add(shell, "up", UpCommand, "Enable an interface");
  add(shell, "down", DownCommand, "Disable an interface");
  add(shell, "send", SendCommand, "Send test packet");
  stack.RegisterHandler(kTestProtocol, TestPacketHandler);
}

errors::Error ListInterfacesCommand(const std::vector<std::string>&) {
  stackRef->PrintInterfaces();
  return {};
}

errors::Error ListRoutesCommand(const std::vector<std::string>&) {
  stackRef->PrintRoutes();
  return {};
}

errors::Error ListNeighborsCommand(const std::vector<std::string>&) {
  stackRef->PrintNeighbors();
  return {};
}

errors::Error UpCommand(const std::vector<std::string>& args) {
  // Only args[0] is used, so "up if0 extra" acts on if0 alone.
  if (args.empty()) {
    console::Write("Usage:  up <interface name>\n");
    return errors::New("Invalid syntax");
  }
  return stackRef->EnableInterface(args[0]);
}

errors::Error DownCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    console::Write("Usage:  down <interface name>\n");
    return errors::New("Invalid syntax");
  }
  return stackRef->DisableInterface(args[0]);
}

errors::Error SendCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    console::Write("Usage:  send <dest ip> <message>\n");
    return errors::New("");
  }
  auto [dst, perr] = netaddr::ParseAddr(args[0]);
  if (perr) {
    // Reported, then passed on as the unset address, which no route contains.
    console::Write(fmt::format("Invalid address:  {}\n", args[0]));
    dst = netaddr::IPv4Addr();
  }
  // The shell split at every single space, so joining with single spaces gives the message back
  // exactly as typed.
  std::string message = strutil::Join(args, " ", 1);
  // Viewed over message without copying; message outlives the Send call that reads it.
  auto payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  auto [n, err] = stackRef->Send(dst, kTestProtocol, payload);
  // The byte count is printed even when the send failed, and the error line is appended so both
  // reach the console in one write.
  std::string out = fmt::format("Sent {} bytes\n", n);
  if (err) out += fmt::format("Error during send:   {}\n", err.Message());
  console::Write(out);
  // Send failures are only printed, so the shell is told the command succeeded.
  return {};
}

std::string EscapeControlBytes(std::string_view payload) {
  std::string out;
  out.reserve(payload.size());
  for (char ch : payload) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes of 0x80 and above pass unchanged, keeping UTF-8 intact, while ESC (0x1b) becomes the
    // four characters \x1b.
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

errors::Error TestPacketHandler(weftnet::Interface*, weftnet::IPPacket& packet) {
  std::string_view data(reinterpret_cast<const char*>(packet.Payload.data()), packet.Payload.size());
  // Built whole before writing, so the line cannot interleave with other console output.
  console::Write(fmt::format("Received test packet: Src: {}, Dst: {}, TTL:  {}, Data:  {}\n", packet.Header.Src.String(),
                             packet.Header.Dst.String(), packet.Header.TTL, EscapeControlBytes(data)));
  return {};
}

}  // namespace commands
