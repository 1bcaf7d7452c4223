/*
 * Passes the command line to vetter_main and its result to vetter_exit.
 */
#include "vetter.h"

int main(int argc, char** argv) { vetter::vetter_exit(vetter::vetter_main(argc, argv)); }
