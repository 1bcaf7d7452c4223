#include "vetter.h"

int main(int argc, char** argv) { vetter::exit_guarded(vetter::vetter_main(argc, argv)); }
