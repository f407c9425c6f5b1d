#include "Startup.h"

int main(int, char** argv) { return runServer(argv[0] ? argv[0] : ""); }
