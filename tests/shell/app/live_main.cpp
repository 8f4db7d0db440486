// The live-TV test program: the real program with the product's commands
// plus the test rows (app/product_tables.cpp), the test capability, and the
// window test page, whose live scenario (page/liveSwitcher.ts) runs the
// whole product page inside it, with the guide download pointed at the
// test's loopback file, and drives it as a user would.
#include "shell/run.hpp"

int main() { zoq::shell::run(); }
