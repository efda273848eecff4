#pragma once

// The in-memory zone store: zones loaded whole from zone files, indexed by
// owner name, read by queries through read sessions under a reader-writer
// lock, replaced whole by reloads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend_types.h"
#include "dns_name_context.h"
#include "hash_slots.h"
#include "header.h"
#include "name.h"
#include "result.h"
#include "rw_lock.h"
#include "zone.h"

// One loaded zone. Never changed after it has been put into the store.
struct ZoneData {
  // Position of one owner's records in `zone_records`.
  struct OwnerRange {
    uint32_t first;
    uint32_t count;
  };
  // Owner names and their ranges: an open-addressed table of name hashes
  // over a dense array of entries, so that a lookup reads a few adjacent
  // slots and only the entry whose hash matches.
  class OwnerIndex {
   public:
    struct Entry {
      DnsName name;
      OwnerRange range;
    };
    // Room for `n` entries without growing. Throws std::bad_alloc.
    void reserve(size_t n);
    // The index of `name`'s entry, added with `range` when it is not there
    // yet, and whether it was added. Throws std::bad_alloc.
    std::pair<size_t, bool> tryEmplace(const DnsName& name, OwnerRange range);
    // The range of `name` (ASCII case ignored), if it is an owner.
    const OwnerRange* find(const DnsName& name) const noexcept;
    Entry& operator[](size_t i) noexcept { return entries_[i]; }
    size_t size() const noexcept { return entries_.size(); }

   private:
    HashSlots slots_;
    std::vector<Entry> entries_;
  };

  // The last SOA record whose owner equals `origin` (ASCII case ignored).
  std::optional<ZoneRecord> soa;
  // Where each owner's records stand in `zone_records`; keys compared
  // without ASCII case. Names of the zone that own nothing but have owners
  // below them have an empty range.
  OwnerIndex owner_index;
  std::string file_path;
  // Every record of the zone, grouped by owner: owners in order of first
  // appearance in the file, each owner's records in file order.
  std::vector<ZoneRecord> zone_records;
  uint32_t default_ttl = 0;
  DnsName origin;

  // Takes over the records of `zone_file` (left empty) and indexes them.
  // OutOfMemory.
  static Result<std::unique_ptr<ZoneData>> init(ZoneFile& zone_file, const DnsName& origin,
                                                std::string_view file_path, uint32_t default_ttl);
  // Parses a zone file's text and indexes it: errors of zone::parse as they
  // are, InvalidZoneFile when the zone has no SOA at `origin`, or
  // OutOfMemory. Logs a parse failure with `file_path` and its line, a
  // missing SOA with `file_path`, and what loads but is likely a mistake as
  // warnings.
  static Result<std::unique_ptr<ZoneData>> fromText(std::string_view text, const DnsName& origin,
                                                    std::string_view file_path,
                                                    uint32_t default_ttl);

  // Exact match of the owner name (ASCII case ignored); no wildcards, no
  // delegations. ANY, a type the owner has, or any type at an owner of a
  // CNAME gives `found` with all of the owner's records. A name that owns
  // nothing but has names below it is `nodata`.
  LookupResult lookup(const DnsName& qname, QType qtype) const;
};

class MemoryBackend {
 public:
  // Zone files longer than this fail to load with StreamTooLong.
  static constexpr size_t max_zone_file_size = 104'857'600;

  // One zone pinned under the store's shared lock, held until destroyed; what
  // a generic ReadSession<MemoryBackend> holds.
  class LockedZone {
   public:
    LookupResult lookup(const DnsName& qname, QType qtype) const {
      return zone_data_->lookup(qname, qtype);
    }
    const ZoneData& zoneData() const noexcept { return *zone_data_; }

   private:
    friend class MemoryBackend;
    using Guard = RwGuarded<std::unordered_map<DnsName, std::unique_ptr<ZoneData>, DnsNameContext,
                                               DnsNameContext>>::SharedGuard;
    LockedZone(Guard guard, const ZoneData* zone_data)
        : guard_(std::move(guard)), zone_data_(zone_data) {}
    Guard guard_;
    const ZoneData* zone_data_;
  };

  MemoryBackend();
  MemoryBackend(const MemoryBackend&) = delete;
  MemoryBackend& operator=(const MemoryBackend&) = delete;

  // Reads and parses `file_path` (relative to the working directory unless
  // absolute) outside the lock, then puts the zone in, replacing a zone of the
  // same origin (ASCII case ignored). Errors of the file read (FileNotFound,
  // AccessDenied, ReadFailed, StreamTooLong), of zone::parse (logged with the
  // file's name and line), InvalidZoneFile for a zone without an SOA at its
  // origin (logged), or OutOfMemory; the store is unchanged on failure.
  Status loadZone(const DnsName& origin, std::string_view file_path, uint32_t default_ttl);

  // Reads and parses the zone's file again outside the lock, under `zone` (its
  // letter case included) as origin, and swaps the new data in, saying so in
  // the log with the count of records. ZoneNotFound, the file's read error
  // as loadZone gives it (FileNotFound, StreamTooLong, ...), InvalidZoneFile
  // (any parse failure but memory, no SOA at the origin), OutOfMemory; every
  // failure of the file is logged with its name. On failure the old zone
  // keeps serving.
  Status reload(const DnsName& zone);

  // The origins of all loaded zones.
  Result<std::vector<DnsName>> listZones() const;

  // Pins the zone of `zone_origin` under the shared lock. ZoneNotFound.
  Result<LockedZone> openRead(const DnsName& zone_origin) const;

  // The whole file, at most `max_size` octets. FileNotFound, AccessDenied,
  // ReadFailed, StreamTooLong, OutOfMemory.
  static Result<std::string> readZoneFile(const std::string& path,
                                          size_t max_size = max_zone_file_size);

 private:
  using ZoneMap =
      std::unordered_map<DnsName, std::unique_ptr<ZoneData>, DnsNameContext, DnsNameContext>;
  RwGuarded<ZoneMap> zones_;
};
