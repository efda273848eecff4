#include "recursor_main.h"
