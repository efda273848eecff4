#include "recursor_dnssec.h"

namespace recursor_dnssec {

// Until signatures are checked nothing is validated.
Result<bool> validateResponseWithTransport(Recursor&, const UpstreamEngine&, const QueryResult&,
                                           ResolutionBudget&) {
  return false;
}

}  // namespace recursor_dnssec
