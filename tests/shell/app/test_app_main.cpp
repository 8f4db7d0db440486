// The window test program: the real program (zoq::run with the real shell,
// window, bridge, schemes, plug-ins, navigation filter and exit hook) built
// with three data objects of its own in place of the product's, chosen at
// link time: the command list (the dispatcher's rows plus test_commands.cpp),
// the capability (the product's plus the test commands) and the asset table
// (the test page built from tests/shell/page). The product has no test hook.
#include "shell/run.hpp"

int main() { zoq::run(); }
