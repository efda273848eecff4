#include "recursor_server.h"
