#include "recursor_nameserver.h"
