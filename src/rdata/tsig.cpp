/*
 * Defines the TSIG codec through DNS_RDATA_DEFINE_CODEC, using the layout in tsig.h.
 */
#include "rdata/tsig.h"

DNS_RDATA_DEFINE_CODEC(TSIG)
