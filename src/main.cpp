#include "core/startup.h"

int main(int argc, char** argv) { return velkd_main(argc, argv); }
