#include "recursor_delegation.h"
