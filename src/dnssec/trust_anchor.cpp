#include "dnssec/trust_anchor.h"
