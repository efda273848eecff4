#include "recursor.h"
