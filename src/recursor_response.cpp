#include "recursor_response.h"
