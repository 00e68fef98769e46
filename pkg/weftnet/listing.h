// The route listing behind `lr`: the forwarding table as a fixed-width text table, header first.
// Every row is "%1s %12s %10s %4d\n" of the type letter, the prefix, the next hop ("LOCAL:" and the
// interface name for a local entry) and the cost: fields right-aligned, a longer text written
// whole, nothing cut. The text is measured first and then written into one allocation of its final
// size, so a table of 100,000 routes costs a few milliseconds and no memory beyond the text itself.
// Nothing here takes a lock or writes to the console: the caller holds the forwarding lock for
// reading while the text is built, and writes it after releasing the lock.
#pragma once

#include <string>

#include "pkg/weftnet/fwdtable.h"

namespace weftnet {

// "T       Prefix   Next hop Cost\n"
std::string RouteListingHeader();

// The header, then one row per entry, in the order the table yields them.
std::string RouteListing(const FwdTable& table);

}  // namespace weftnet
