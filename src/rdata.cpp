/*
 * Maps wire types to RData variant tags and routes reading, writing and owned copies through each
 * variant's field list. tagOf finds the tag in a constexpr table for types below 258 and by switch
 * for the rest. readFrom picks that tag's reader from a table, which emplaces the alternative and
 * reads into it with codec::In; every other type is read as Unknown with its rtype set.
 */
#include "rdata.h"

#include <utility>

namespace rdata {
namespace {

// Tags of the types 0..257, the range that holds all but three typed types.
constexpr size_t low_types = 258;

constexpr std::array<RDataTag, low_types> makeLowTable() {
  std::array<RDataTag, low_types> t{};
  t.fill(RDataTag::unknown);
  // Types at or above low_types are skipped here and left to the switch in tagOf.
  for (size_t i = 0; i < tag_types.size(); ++i) {
    const auto n = static_cast<size_t>(tag_types[i]);
    if (n < low_types) t[n] = static_cast<RDataTag>(i);
  }
  return t;
}

constexpr std::array<RDataTag, low_types> low_table = makeLowTable();

// Reads straight into the variant: records are large (names are held by
// value), so no intermediate copy is made.
template <size_t I>
Result<RData> readAs(PacketReader& r, uint16_t rdlength) noexcept {
  using T = std::variant_alternative_t<I, RData::Variant>;
  RData d;
  T& v = d.value.template emplace<I>();
  codec::In in(r, rdlength);
  DNS_TRY(T::fields(v, in));
  return d;
}

using ReadFn = Result<RData> (*)(PacketReader&, uint16_t) noexcept;

// One reader per typed tag, indexed by tag; `unknown` has no entry.
constexpr auto readers = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<ReadFn, sizeof...(I)>{&readAs<I>...};
}
(std::make_index_sequence<tag_count - 1>{});

}  // namespace

RDataTag tagOf(QType type) noexcept {
  const auto n = static_cast<uint16_t>(type);
  if (n < low_types) return low_table[n];
  switch (type) {
    case QType::dlv: return RDataTag::dlv;
    case QType::alias: return RDataTag::alias;
    case QType::lua: return RDataTag::lua;
    default: return RDataTag::unknown;
  }
}

}  // namespace rdata

QType RData::type() const noexcept {
  // Unknown's index has no entry in tag_types, so its type comes from the stored rtype.
  if (const auto* u = std::get_if<Unknown>(&value)) return u->rtype;
  return rdata::tag_types[value.index()];
}

Result<RData> RData::readFrom(PacketReader& r, QType type, uint16_t rdlength) noexcept {
  const RDataTag tag = rdata::tagOf(type);
  // Must come before the table lookup, since indexing readers with `unknown` would run past its
  // end.
  if (tag == RDataTag::unknown) {
    auto u = rdata::readLayout<Unknown>(r, rdlength);
    if (!u) return u.error();
    u->rtype = type;
    return RData(*u);
  }
  return rdata::readers[static_cast<size_t>(tag)](r, rdlength);
}

Status RData::writeTo(PacketWriter& w) const noexcept {
  return std::visit(
      [&w](const auto& v) -> Status {
        // Unknown has no writeTo of its own and is written through its field layout.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, Unknown>) {
          return rdata::writeLayout(w, v);
        } else {
          return v.writeTo(w);
        }
      },
      value);
}

Result<RData> RData::copyOwned() const noexcept {
  return guardAllocation([&]() -> Result<RData> {
    RData copy = *this;
    // The copy's views now point into the new buffer; owned stays null when the variant has no
    // octet-string fields.
    copy.owned = std::visit([](auto& v) { return rdata::ownOctets(v); }, copy.value);
    return copy;
  });
}
