/*
 * Passes the arguments to drav_main and returns its exit status.
 */
#include "driver/main.h"

int main(int argc, char** argv)
{
  return drav::drav_main(argc, argv);
}
