// The router's shell commands (li, lr, ln, up, down, send) and the handler that prints received
// test messages (IP protocol 0).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/repl/repl.h"
#include "pkg/weftnet/weftnet.h"

namespace commands {

constexpr std::uint8_t kTestProtocol = 0;

// Keeps the stack for the commands, appends li, lr, ln, up, down and send to the shell, and
// registers TestPacketHandler for protocol 0. Called once, before the shell runs.
void RegisterCommands(weftnet::Weftnet& stack, repl::Repl& shell);

errors::Error ListInterfacesCommand(const std::vector<std::string>& args);
errors::Error ListRoutesCommand(const std::vector<std::string>& args);
errors::Error ListNeighborsCommand(const std::vector<std::string>& args);
errors::Error UpCommand(const std::vector<std::string>& args);
errors::Error DownCommand(const std::vector<std::string>& args);
errors::Error SendCommand(const std::vector<std::string>& args);

// Prints "Received test packet: ..." for a packet of protocol 0.
errors::Error TestPacketHandler(weftnet::Interface* iface, weftnet::IPPacket& packet);

// The payload as printed: bytes unchanged except control bytes (0x00-0x1F but tab, and 0x7F),
// written as \xNN, so that a peer cannot drive the operator's terminal.
std::string EscapeControlBytes(std::string_view payload);

}  // namespace commands
