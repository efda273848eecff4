#include "recursor_transport.h"
