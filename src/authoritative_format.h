#pragma once

#include <span>
#include <string>
#include <string_view>

#include "metrics.h"
#include "result.h"

// Texts shown to operators: the statistics JSON of the HTTP server and of the
// STATS command, and the zone lists of LIST_ZONES and /zones.
namespace authoritative_format {

// One JSON object on one line, no blanks, no trailing line feed:
// {"queries_total":N,...,"uptime_seconds":N}. Fails only with OutOfMemory.
Result<std::string> renderStatsJson(const metrics::Snapshot& snapshot);

// "OK\n" followed by the statistics JSON: the STATS reply before the control
// socket adds its line feed.
Result<std::string> renderStatsOk(const metrics::Snapshot& snapshot);

// "OK\n" followed by one zone name text and a line feed per zone, in order.
Result<std::string> renderZonesLines(std::span<const std::string> zone_names);

// A JSON array of the zone name texts on one line, e.g. ["alpha."]; "[]" when
// empty. Names are escaped so that any octet in a name yields valid JSON.
Result<std::string> renderZonesJson(std::span<const std::string> zone_names);

// Appends text as the contents of a JSON string: '"' and '\' are escaped with
// a backslash, every other octet outside 0x20..0x7e becomes \u00XX.
void appendJsonStringContents(std::string& out, std::string_view text);

}  // namespace authoritative_format
