#include "vetter.h"

int main(int argc, char** argv) { return vetter::vetter_main(argc, argv); }
