// vemra-worker: the task runner, one list of actions per run.
#include "worker.h"

int main(int argc, char** argv) { return Worker_Main(argc, argv); }
