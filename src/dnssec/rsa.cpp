#include "dnssec/rsa.h"
