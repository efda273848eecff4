#include "recursor_machine.h"
