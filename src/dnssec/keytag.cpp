#include "dnssec/keytag.h"
