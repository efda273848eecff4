#include "recursor_referral.h"
