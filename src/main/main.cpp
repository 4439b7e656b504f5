#include "main/app.hpp"

// Forwards the arguments to corvane::main and exits with its result.
int main(int argc, char** argv) { return corvane::main(argc, argv); }
