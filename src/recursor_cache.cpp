#include "recursor_cache.h"
