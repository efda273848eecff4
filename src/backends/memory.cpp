#include "backends/memory.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "file_read.h"
#include "log.h"
#include "text.h"

// ---------------------------------------------------------------------------
// ZoneData::OwnerIndex

void ZoneData::OwnerIndex::reserve(size_t n) {
  entries_.reserve(n);
  slots_.reserve(n);
}

std::pair<size_t, bool> ZoneData::OwnerIndex::tryEmplace(const DnsName& name, OwnerRange range) {
  if (!slots_.fits(entries_.size() + 1)) reserve(std::max<size_t>(2 * entries_.size(), 4));
  const uint64_t hash = name.hash();
  if (auto i = slots_.find(hash, [&](uint32_t e) { return entries_[e].name.eql(name); })) {
    return {*i, false};
  }
  entries_.push_back(Entry{name, range});
  slots_.insert(hash, static_cast<uint32_t>(entries_.size() - 1));
  return {entries_.size() - 1, true};
}

const ZoneData::OwnerRange* ZoneData::OwnerIndex::find(const DnsName& name) const noexcept {
  auto i = slots_.find(name.hash(), [&](uint32_t e) { return entries_[e].name.eql(name); });
  return i ? &entries_[*i].range : nullptr;
}

// ---------------------------------------------------------------------------
// ZoneData

Result<std::unique_ptr<ZoneData>> ZoneData::init(ZoneFile& zone_file, const DnsName& origin,
                                                 std::string_view file_path, uint32_t default_ttl) {
  std::vector<ZoneRecord> taken = zone_file.release();
  return guardAllocation([&]() -> Result<std::unique_ptr<ZoneData>> {
    auto zd = std::make_unique<ZoneData>();
    zd->origin = origin;
    zd->file_path.assign(file_path);
    zd->default_ttl = default_ttl;

    // Group by owner in two passes: number the owners in order of first
    // appearance and count their records, then place each record.
    zd->owner_index.reserve(taken.size());
    std::vector<uint32_t> owner_of(taken.size());
    // Owners are numbered in order of first appearance, which is also the
    // order of their entries in the index.
    size_t owners = 0;
    // Zone files usually keep an owner's records together; then the records
    // are grouped already and need not move.
    bool grouped = true;
    for (size_t i = 0; i < taken.size(); ++i) {
      const ZoneRecord& r = taken[i];
      if (r.rtype == QType::soa && r.name == origin) zd->soa = r;
      auto [at, inserted] = zd->owner_index.tryEmplace(r.name, OwnerRange{0, 0});
      OwnerRange& range = zd->owner_index[at].range;
      if (inserted) {
        range.first = static_cast<uint32_t>(owners++);  // owner number for now
      } else if (range.first != owner_of[i - 1]) {
        grouped = false;
      }
      owner_of[i] = range.first;
      ++range.count;
    }
    std::vector<uint32_t> next(owners);
    uint32_t start = 0;
    for (size_t o = 0; o < owners; ++o) {
      OwnerRange& range = zd->owner_index[o].range;
      next[o] = start;
      range.first = start;
      start += range.count;
    }
    if (grouped) {
      zd->zone_records = std::move(taken);
      if (zd->zone_records.capacity() - zd->zone_records.size() > zd->zone_records.size() / 8) {
        zd->zone_records.shrink_to_fit();
      }
    } else {
      zd->zone_records.resize(taken.size());
      for (size_t i = 0; i < taken.size(); ++i) {
        zd->zone_records[next[owner_of[i]]++] = std::move(taken[i]);
      }
    }
    // Names in the zone that own nothing but have owners below them (empty
    // non-terminals) get an empty entry, so that they exist for lookups.
    for (size_t o = 0; o < owners; ++o) {
      DnsName above = zd->zone_records[zd->owner_index[o].range.first].name;
      while (above.chopOff() && above.isPartOf(origin)) {
        // An entry already there has its own ancestors entered, or will have.
        if (!zd->owner_index.tryEmplace(above, ZoneData::OwnerRange{0, 0}).second) break;
      }
    }
    return zd;
  });
}

LookupResult ZoneData::lookup(const DnsName& qname, QType qtype) const {
  const OwnerRange* range = owner_index.find(qname);
  if (range == nullptr) return LookupResult::nxdomain();
  std::span<const ZoneRecord> owner(zone_records.data() + range->first, range->count);
  if (owner.empty()) return LookupResult::nodata();
  if (qtype == QType::any) return LookupResult::found(owner);
  bool alias = false;
  for (const ZoneRecord& r : owner) {
    if (r.rtype == qtype) return LookupResult::found(owner);
    alias = alias || r.rtype == QType::cname;
  }
  return alias ? LookupResult::found(owner) : LookupResult::nodata();
}

namespace {

// One line for each warning, with the file and its line.
void logWarnings(const ZoneWarnings& warnings, std::string_view path) {
  for (const ZoneWarnings::Line& w : warnings.lines) {
    diag::warning("Zone file ", path, " line ", w.line, ": ", w.message);
  }
}

// The parse of a zone file; a failure names the file and its line in the log,
// and so do the warnings of a parse that succeeds.
Result<ZoneFile> parseZoneFile(std::string_view text, std::string_view path, const DnsName& origin,
                               uint32_t default_ttl) {
  zone::ParseFailure failed;
  ZoneWarnings warnings;
  auto file = zone::parse(text, origin, default_ttl, &failed, &warnings);
  if (!file) {
    if (failed.line != 0) {
      diag::error("Zone file ", path, " line ", failed.line, ": error.", file.error(),
                  failed.detail.empty() ? "" : ": ", failed.detail);
    }
    return file;
  }
  logWarnings(warnings, path);
  return file;
}

// A zone needs its SOA: without one every name of it would be answered
// NXDOMAIN. The usual cause is a zone name that differs from the file's
// $ORIGIN, which puts the SOA somewhere else.
Status checkSoa(const ZoneData& zd, std::string_view path) {
  if (zd.soa) return {};
  auto other = std::find_if(zd.zone_records.begin(), zd.zone_records.end(),
                            [](const ZoneRecord& r) { return r.rtype == QType::soa; });
  if (other == zd.zone_records.end()) {
    diag::error("Zone file ", path, ": no SOA record at the zone's origin ",
                text::nameText(zd.origin));
  } else {
    diag::error("Zone file ", path, ": no SOA record at the zone's origin ",
                text::nameText(zd.origin), "; the file's SOA is at ", text::nameText(other->name),
                ": does the zone name match the file's $ORIGIN?");
  }
  return Error::InvalidZoneFile;
}

// Frees a zone that was replaced and hands the memory back to the system.
// Otherwise the allocator keeps it in the arena of the thread that built the
// zone, and as every reload and every TCP connection runs on a thread of its
// own, resident memory grows with each reload.
void freeReplaced(std::unique_ptr<ZoneData> old) {
  if (!old) return;
  old.reset();
  malloc_trim(0);
}

}  // namespace

Result<std::unique_ptr<ZoneData>> ZoneData::fromText(std::string_view text, const DnsName& origin,
                                                     std::string_view file_path,
                                                     uint32_t default_ttl) {
  auto file = parseZoneFile(text, file_path, origin, default_ttl);
  if (!file) return file.error();
  auto zd = init(*file, origin, file_path, default_ttl);
  if (!zd) return zd.error();
  DNS_TRY(checkSoa(**zd, file_path));
  return zd;
}

// ---------------------------------------------------------------------------
// MemoryBackend

MemoryBackend::MemoryBackend() { zones_.writeLock()->max_load_factor(0.8f); }

Result<std::string> MemoryBackend::readZoneFile(const std::string& path, size_t max_size) {
  return file_read::readWhole(path, max_size);
}

Status MemoryBackend::loadZone(const DnsName& origin, std::string_view file_path,
                               uint32_t default_ttl) {
  std::unique_ptr<ZoneData> zd;
  {
    auto text = readZoneFile(std::string(file_path));
    if (!text) return text.error();
    auto built = ZoneData::fromText(*text, origin, file_path, default_ttl);
    if (!built) return built.error();
    zd = std::move(*built);
  }
  std::unique_ptr<ZoneData> old;
  DNS_TRY(guardAllocation([&] {
    auto zones = zones_.writeLock();
    // An existing entry keeps its key (the letter case it was first loaded
    // with); only its data is replaced.
    auto [it, inserted] = zones->try_emplace(origin, nullptr);
    old = std::move(it->second);
    it->second = std::move(zd);
  }));
  // Outside the lock: no session can reach the old data any more.
  freeReplaced(std::move(old));
  return {};
}

Status MemoryBackend::reload(const DnsName& zone) {
  std::string path;
  uint32_t default_ttl;
  DNS_TRY(guardAllocation([&]() -> Status {
    auto zones = zones_.readLock();
    auto it = zones->find(zone);
    if (it == zones->end()) return Error::ZoneNotFound;
    path = it->second->file_path;
    default_ttl = it->second->default_ttl;
    return {};
  }));

  // Queries keep being answered from the old data meanwhile.
  std::unique_ptr<ZoneData> zd;
  {
    auto text = readZoneFile(path);
    if (!text) {
      // As at start-up: the file's own error, and the log names the file.
      diag::error("Zone file ", path, ": error.", text.error());
      return text.error();
    }
    auto built = ZoneData::fromText(*text, zone, path, default_ttl);
    if (!built) return outOfMemoryOr(built.error(), Error::InvalidZoneFile);
    zd = std::move(*built);
  }

  const size_t records = zd->zone_records.size();
  {
    auto zones = zones_.writeLock();
    auto it = zones->find(zone);
    if (it == zones->end()) return Error::ZoneNotFound;
    it->second.swap(zd);
  }
  // `zd` now holds the old data, freed outside the lock.
  freeReplaced(std::move(zd));
  diag::info("Reloaded zone ", text::nameText(zone), " from ", path, ": ", records, " records");
  return {};
}

Result<std::vector<DnsName>> MemoryBackend::listZones() const {
  return guardAllocation([&]() -> Result<std::vector<DnsName>> {
    auto zones = zones_.readLock();
    std::vector<DnsName> out;
    out.reserve(zones->size());
    for (const auto& [key, zd] : *zones) out.push_back(zd->origin);
    return out;
  });
}

Result<MemoryBackend::LockedZone> MemoryBackend::openRead(const DnsName& zone_origin) const {
  auto zones = zones_.readLock();
  auto it = zones->find(zone_origin);
  if (it == zones->end()) return Error::ZoneNotFound;
  const ZoneData* zd = it->second.get();
  return LockedZone(std::move(zones), zd);
}
