#include "tests/support/child_process.h"

int main(int argc, char** argv) { return tessera::testing::ChildAwareMain(argc, argv); }
