// vantor: a DNS load balancer. Everything but the entry point lives in the
// library so that tests can drive it.
#include "loadbalancer/vantor.h"

#include "signals.h"

int main(int argc, char** argv) {
  signals::catchQuietly();
  return vantor::main(argc, argv);
}
