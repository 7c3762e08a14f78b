/*
 * Hands the command line to avik::Main and returns its result.
 */
#include "cli.h"

int main(int argc, char** argv) {
  return avik::Main(argc, argv);
}
