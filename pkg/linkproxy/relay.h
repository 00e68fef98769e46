// The link proxy's relay: two UDP sockets, one facing each end of a link, and the control socket.
// A datagram taken on the socket facing A is relayed out of the socket facing B to B's endpoint,
// and the other way round, each direction through its own impairment model (model.h), so that each
// end sees its datagrams come from the endpoint it was configured with. A datagram from anyone but
// the end a socket faces, or longer than a link carries, is refused and counted.
//
// One thread does everything: it waits on both sockets, the control socket and its connections,
// with the time of the next due datagram as its timeout, then receives in batches (recvmmsg),
// sends what is due in batches (sendmmsg) and answers commands. So the models, counters and
// settings need no lock, and a command takes effect between two batches.
//
// Control: a Unix stream socket (mode 0600) at a path of the caller's choosing; the commands are
// those of control.h, one per line; `capture` turns its connection into a pcap stream (pcap.h) of
// the datagrams relayed: one record per datagram sent (each copy of a duplicate), stamped with the
// time the proxy received it, written when it is sent. A capture reader that falls behind loses
// records (counted), never the relay's pace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/linkproxy/model.h"
#include "pkg/netaddr/netaddr.h"

namespace linkproxy {

// The longest datagram relayed: the most a router reads of one.
constexpr std::size_t kMaxDatagram = 1500;

struct Config {
  netaddr::UDPEndpoint A, B;              // the ends' own endpoints (where they bind)
  netaddr::UDPEndpoint ListenA, ListenB;  // where the sockets facing A and B bind; port 0: any free
  std::string ControlPath;                // the control socket; empty: none
  std::uint64_t Seed = 1;
  Settings AtoB, BtoA;                    // impairments at start
};

class Relay {
 public:
  // Binds both sockets and the control socket. A control path that exists is refused unless it is
  // a socket nobody listens on any more (left by a proxy that was killed), which is replaced.
  static errors::Result<std::unique_ptr<Relay>> New(const Config& config);
  ~Relay();  // closes everything and removes the control socket it made
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  netaddr::UDPEndpoint FacingA() const;  // bound endpoints (port 0 resolved)
  netaddr::UDPEndpoint FacingB() const;

  // Relays until Stop is called. Gives an error only for a lasting failure of a socket or of the
  // wait; bad datagrams and bad commands never end it.
  errors::Error Run();

  // Makes Run return soon. Safe from any thread and from a signal handler.
  void Stop();

  // Runs one command line as the control socket would and gives its reply line (without the line
  // end): "ok", the JSON of show, or "error: ...". capture is refused here. Not while Run runs on
  // another thread.
  std::string Execute(std::string_view line);

  struct impl;

 private:
  explicit Relay(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p;
};

}  // namespace linkproxy
