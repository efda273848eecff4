#include "recursor_result_builder.h"
