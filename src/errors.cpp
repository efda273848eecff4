/*
 * Maps each Error to its enum spelling through the shared list.
 */
#include "errors.h"

std::string_view errorName(Error e) noexcept {
  switch (e) {
#define DNS_ERROR_CASE(name) \
  case Error::name: return #name;
    DNS_ERROR_LIST(DNS_ERROR_CASE)
#undef DNS_ERROR_CASE
  }
  return "Unexpected";
}
