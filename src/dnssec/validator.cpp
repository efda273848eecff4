#include "dnssec/validator.h"
