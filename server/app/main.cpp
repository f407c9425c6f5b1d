/*
 * Hands the arguments to runCommandLine, whose result becomes the exit status.
 */
#include "CommandLine.h"

using namespace telvina;

int main(int argc, char** argv) { return runCommandLine(argc, argv); }
