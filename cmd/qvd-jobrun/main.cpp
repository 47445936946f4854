/*
 * Passes the arguments to the runner's Main and exits with its result.
 */
#include "cmd/qvd-jobrun/jobrun.h"

int main(int argc, char** argv) { return qv::jobrun::Main(argc, argv); }
