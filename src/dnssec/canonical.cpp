#include "dnssec/canonical.h"
