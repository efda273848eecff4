/*
 * Builds the operator-facing texts. Statistics become one JSON object: a member for each shown
 * counter of metrics::counters, read from the snapshot, then uptime_seconds. The object is sent
 * bare or after "OK\n". Zone names become "OK\n" plus one line each, or an escaped JSON array.
 * Each public render runs inside guardAllocation, so an allocation failure comes back as a Result
 * error instead of escaping.
 */
#include "authoritative_format.h"

#include <charconv>

namespace authoritative_format {

namespace {

void appendMember(std::string& out, std::string_view key, uint64_t value) {
  // A size above 1 means a member already follows the opening brace, so the first member gets no
  // comma. This only holds when `out` began as "{" alone.
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  // 24 chars hold any uint64_t, which has at most 20 digits, so to_chars cannot run out of room
  // and r.ptr marks the end of the digits.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

void appendStatsJson(std::string& out, const metrics::Snapshot& s) {
  // The object is built in its own string because appending straight after renderStatsOk's "OK\n"
  // would make the size test in appendMember put a comma before the first member.
  std::string json;
  json.reserve(192);
  json.push_back('{');
  for (const metrics::CounterInfo& c : metrics::counters) {
    // c.value is a pointer to a member of Snapshot. Members appear in table order.
    if (c.shown()) appendMember(json, c.name, s.*c.value);
  }
  appendMember(json, "uptime_seconds", s.uptime_seconds);
  json.push_back('}');
  out.append(json);
}

}  // namespace

void appendJsonStringContents(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u > 0x7e) {
      out.append("\\u00");
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 0xf]);
    } else {
      out.push_back(c);
    }
  }
}

Result<std::string> renderStatsJson(const metrics::Snapshot& snapshot) {
  return guardAllocation([&]() -> Result<std::string> {
    std::string out;
    appendStatsJson(out, snapshot);
    return out;
  });
}

Result<std::string> renderStatsOk(const metrics::Snapshot& snapshot) {
  return guardAllocation([&]() -> Result<std::string> {
    std::string out = "OK\n";
    appendStatsJson(out, snapshot);
    return out;
  });
}

Result<std::string> renderZonesLines(std::span<const std::string> zone_names) {
  return guardAllocation([&]() -> Result<std::string> {
    std::string out = "OK\n";
    for (const std::string& name : zone_names) {
      out.append(name);
      out.push_back('\n');
    }
    return out;
  });
}

Result<std::string> renderZonesJson(std::span<const std::string> zone_names) {
  return guardAllocation([&]() -> Result<std::string> {
    std::string out = "[";
    for (const std::string& name : zone_names) {
      // "[" alone has size 1, so only names after the first get a comma.
      if (out.size() > 1) out.push_back(',');
      out.push_back('"');
      appendJsonStringContents(out, name);
      out.push_back('"');
    }
    out.push_back(']');
    return out;
  });
}

}  // namespace authoritative_format
