#pragma once

#include <cstdint>
#include <span>
#include <vector>

// An octet string held by its owner: a built message or reply.
using Octets = std::vector<uint8_t>;

// Octets held elsewhere: a view into a received packet, into a record's
// own buffer, or into a key or signature being checked.
using OctetView = std::span<const uint8_t>;
