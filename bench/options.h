// Number and endpoint flags of the benchmark tools: the flag parser hands out text, these turn it into values
// with the flag's name in the error, so a typo on the command line says which flag was wrong.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/netaddr/netaddr.h"

namespace bench {

// A decimal integer from min to max, nothing else in the text.
errors::Result<std::uint64_t> ParseUint(std::string_view flag, std::string_view text, std::uint64_t min,
                                        std::uint64_t max);
// A finite decimal number from min to max.
errors::Result<double> ParseNumber(std::string_view flag, std::string_view text, double min, double max);
// An IPv4 endpoint, ADDRESS:PORT.
errors::Result<netaddr::UDPEndpoint> ParseEndpoint(std::string_view flag, const std::string& text);

}  // namespace bench
