/*
 * Entry point: passes argc and argv to tarvex::main and returns its status.
 */
#include "tarvex/app.hpp"

int main(int argc, char** argv) { return tarvex::main(argc, argv); }
