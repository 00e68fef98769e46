// The link proxy's forwarder: two UDP sockets, one facing each end of a link, and the control
// socket. A datagram taken on the socket facing A is sent on out of the socket facing B to B's
// endpoint, and the other way round, each direction through its own impairment model (model.h), so
// that each end sees its datagrams come from the endpoint it was configured with. A datagram from
// anyone but the end a socket faces, or longer than a link carries, is refused and counted.
//
// Threads. Run starts one receive thread per direction and is itself the control thread:
//   - a receive thread waits in the read of its direction's socket (one system call per wake-up),
//     offers each datagram of a batch to the direction's model and sends at once what is due;
//   - the control thread waits on the control socket, its connections, a wake-up descriptor and
//     the time of the next datagram due later; it sends what fell due meanwhile, answers commands
//     and writes captures. It alone owns the control connections;
//   - Stop may be called from any thread and from a signal handler.
// Each direction's model, datagram slots and counters are guarded by that direction's lock. The
// lock is held across the direction's sends, so the two threads that send for a direction never
// reorder its datagrams; it is never held across a log write or a write to a control connection:
// those are collected under the lock and done after it. The two directions' locks are never held
// together. forwarder.cc says why the control thread never sleeps past a datagram's time.
//
// Control: a Unix stream socket (mode 0600) at a path of the caller's choosing; the commands are
// those of control.h, one per line; `capture` turns its connection into a pcap stream (pcap.h) of
// the datagrams sent on: one record per datagram sent (each copy of a duplicate), stamped with the
// time the proxy received it. A capture reader that falls behind loses records (counted), never
// the forwarder's pace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/linkproxy/model.h"
#include "pkg/netaddr/netaddr.h"

namespace linkproxy {

// The longest datagram sent on: the most a router reads of one.
constexpr std::size_t kMaxDatagram = 1500;

struct Config {
  netaddr::UDPEndpoint A, B;              // the ends' own endpoints (where they bind)
  netaddr::UDPEndpoint ListenA, ListenB;  // where the sockets facing A and B bind; port 0: any free
  std::string ControlPath;                // the control socket; empty: none
  std::uint64_t Seed = 1;
  Settings AtoB, BtoA;                    // impairments at start
};

class Forwarder {
 public:
  // Binds both sockets and the control socket. A control path that exists is refused unless it is
  // a socket nobody listens on any more (left by a proxy that was killed), which is replaced.
  static errors::Result<std::unique_ptr<Forwarder>> New(const Config& config);
  ~Forwarder();  // closes everything and removes the control socket it made; Run must have returned
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  netaddr::UDPEndpoint FacingA() const;  // bound endpoints (port 0 resolved)
  netaddr::UDPEndpoint FacingB() const;

  // Forwards until Stop is called, on the calling thread (the control thread) and the two receive
  // threads it starts and joins. Gives an error only for a lasting failure of a socket or of the
  // wait; bad datagrams and bad commands never end it.
  errors::Error Run();

  // Makes Run return soon. Safe from any thread and from a signal handler.
  void Stop();

  // Runs one command line as the control socket would and gives its reply line (without the line
  // end): "ok", the JSON of show, or "error: ...". capture is refused here. Not while Run runs on
  // another thread (it belongs to the control thread).
  std::string Execute(std::string_view line);

  struct impl;

 private:
  explicit Forwarder(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p;
};

}  // namespace linkproxy
